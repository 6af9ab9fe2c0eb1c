// The feedback, used-items and learning routes through the router, on a real
// engine with the generated models, a real catalog and a real
// "feedback.jsonl".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "http/Routes.h"
#include "platform/CalendarDate.h"
#include "search/EngineFeedback.h"
#include "support/ForkedChild.h"
#include "support/RouteFixture.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::axisEmbedding;
using test::RouteAnswer;
using ::testing::ElementsAre;
using A = CatalogTestAccess;

// The lines of a file, each without its line feed; a last line without one is kept as it is.
std::vector<std::string> linesOf(const std::string& text) {
  // Cuts at line feeds: "a\nb" gives "a" and "b", "\n\n" gives two empty lines, and an empty text
  // gives none.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // After a final line feed start equals the text's size, so no empty line is added. The number of
  // lines returned for a properly ended file is thus the number of records in it.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Reads both places that a request leaves its traces in, the appended file and the search_feedback
// table, so a test can show that one is kept when the other fails.
class RoutesFeedback : public test::RouteFixture {
 protected:
  int64_t photo(const std::string& path) { return add({.path = path, .frames = {axisEmbedding(0)}}); }
  std::vector<std::string> fileLines() {
    // A file not yet made reads as no lines, so tests can count lines before anything has been
    // written.
    return fs::exists(agent().feedbackFile) ? linesOf(test::readFile(agent().feedbackFile))
                                            : std::vector<std::string>();
  }
  // The stored marks as (learning text, item, signal), by item.
  std::vector<std::tuple<std::string, int64_t, int64_t>> marks() {
    // Sorting by item and then query gives a fixed order, which lets tests compare by position
    // with ids that are themselves ascending.
    return A::query(catalog(), "SELECT query, item_id, signal FROM search_feedback ORDER BY item_id, query", {},
                    [](const A::Row& r) { return std::make_tuple(r.text(0), r.integer(1), r.integer(2)); });
  }
  // The table holds the engine's learning text in its query column, so the expected text is asked
  // from the engine and not assumed to equal the query as sent.
  std::string learned(const std::string& query) { return engine().feedback().learningVector(query).value().text; }
  // n bare photos "/bulk<i>.jpg" in one transaction; their ids in order.
  std::vector<int64_t> addMany(int n) {
    std::vector<test::ItemFields> rows;
    for (int i = 1; i <= n; ++i) {
      rows.push_back({.volume = "v1", .path = "/bulk" + std::to_string(i) + ".jpg", .mtime = double(i), .size = 10});
    }
    test::addItemRows(catalog(), rows);
    // Ascending ids line up with the order of marks(), so entry i there can be compared with
    // ids[i].
    return A::query(catalog(), "SELECT id FROM items WHERE rel_path LIKE '/bulk%' ORDER BY id", {},
                    [](const A::Row& r) { return r.integer(0); });
  }
  // An ordered_json object compares its keys in order too, so an answer must match this in content
  // and in key order.
  const json ok = {{"ok", true}};
};

TEST(FeedbackLine, IsCompactWithEverySlashEscapedAndIllFormedTextReplaced) {
  EXPECT_EQ(internetTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(internetTime(1'740'816'930), "2025-03-01T08:15:30Z");
  json line = {
      {"at", "2025-03-01T08:15:30Z"}, {"q", "a/b c"}, {"rank", {{"p", "x/y"}, {"n", 1.5}}}, {"file", "bad\xFF.jpg"}};
  // JSON reads "\/" as a plain slash, so the escaping does not change the parsed text. The byte FF
  // cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The line feed belongs to the
  // result.
  EXPECT_EQ(feedbackLine(line),
            "{\"at\":\"2025-03-01T08:15:30Z\",\"q\":\"a\\/b c\",\"rank\":{\"p\":\"x\\/y\",\"n\":1.5},"
            "\"file\":\"bad\xEF\xBF\xBD.jpg\"}\n");
}

TEST_F(RoutesFeedback, FeedbackMarksTheItemAndAppendsALine) {
  const int64_t a = photo("/Trips/beach a.jpg");
  const int64_t v = add({.path = "/clips/v.mp4", .kind = Catalog::Kind::video, .frames = {axisEmbedding(1)}});
  // The clock is read on both sides of the request, since the second may change while it runs.
  // Both bounds are inclusive.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(post("/feedback", {{"q", "kucing/anjing"}, {"i", a}}).body, ok);
  const std::time_t after = std::time(nullptr);

  std::vector<std::string> lines = fileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(test::readFile(agent().feedbackFile).back(), '\n');
  // The first space of the line must be the one at offset 5 of "beach a.jpg", so neither a colon
  // nor a comma before the name is followed by one.
  EXPECT_EQ(lines[0].find(' '), lines[0].find("beach a.jpg") + 5) << "compact, the one space being the name's";
  EXPECT_NE(lines[0].find(R"("q":"kucing\/anjing")"), std::string::npos) << lines[0];
  json first = json::parse(lines[0]);
  // A rank that was not sent is written as 0, while filters that were not sent leave no key at
  // all.
  EXPECT_EQ(test::keysOf(first), (std::vector<std::string>{"at", "q", "rank", "file", "kind"}));
  EXPECT_EQ(first["q"], "kucing/anjing");
  EXPECT_EQ(first["rank"], 0);
  // The line carries the last part of the path, without the folder "/Trips".
  EXPECT_EQ(first["file"], "beach a.jpg");
  EXPECT_EQ(first["kind"], "photo");
  const std::string at = first["at"];
  ASSERT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
  // The format has a fixed width with the largest unit first, so comparing the texts compares the
  // times.
  EXPECT_TRUE(at >= internetTime(before) && at <= internetTime(after)) << at;
  // Feedback stores the signal -1; the "/used" route stores 1 in the same table.
  EXPECT_THAT(marks(), ElementsAre(std::make_tuple(learned("kucing/anjing"), a, -1)));

  // Rank and filters go into the line exactly as sent; later lines are appended.
  const json filters = {{"kind", "video"}, {"dur", "0-30"}, {"deep", {1, {{"x", "y/z"}}, nullptr}}};
  ASSERT_EQ(post("/feedback", {{"q", "pantai"}, {"i", v}, {"rank", 3}, {"filters", filters}}).body, ok);
  ASSERT_EQ(post("/feedback", {{"q", "laut"}, {"i", a}, {"rank", "top"}, {"filters", nullptr}}).body, ok);
  lines = fileLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0]), first);
  json second = json::parse(lines[1]);
  EXPECT_EQ(test::keysOf(second), (std::vector<std::string>{"at", "q", "rank", "file", "kind", "filters"}));
  EXPECT_EQ(second["rank"], 3);
  EXPECT_EQ(second["kind"], "video");
  EXPECT_EQ(second["file"], "v.mp4");
  // Converted to plain json, whose objects sort their keys, so this compares content whatever the
  // order of the keys.
  EXPECT_EQ(nlohmann::json(second["filters"]), nlohmann::json(filters));
  json third = json::parse(lines[2]);
  EXPECT_EQ(third["rank"], "top");
  EXPECT_EQ(third["filters"], nullptr);
  // Three different pairs of query and item, so no mark has replaced another.
  EXPECT_EQ(marks().size(), 3u);
}

TEST_F(RoutesFeedback, FeedbackNeedsAQueryAndALiveItem) {
  const int64_t a = photo("/a.jpg");
  const int64_t gone = add({.path = "/g.jpg", .frames = {axisEmbedding(0)}, .gone = true});
  // Missing fields, a number sent as text, a fraction, an unknown id, an item that is gone, broken
  // JSON and an array in place of an object share one answer. Neither "1" nor 1.5 is converted to
  // an id.
  for (const std::string& body : std::vector<std::string>{
           R"({"i": 1})",
           R"({"q": "kucing"})",
           R"({"q": "kucing", "i": "1"})",
           R"({"q": "kucing", "i": 1.5})",
           R"({"q": 5, "i": 1})",
           R"({"q": "kucing", "i": )" + std::to_string(a + 100) + "}",
           R"({"q": "kucing", "i": )" + std::to_string(gone) + "}",
           "not json",
           R"(["kucing", 1])",
       }) {
    SCOPED_TRACE(body);
    RouteAnswer answer = ask("POST", "/feedback", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, json({{"error", "q, i?"}}));
  }
  EXPECT_FALSE(fs::exists(agent().feedbackFile));
  EXPECT_TRUE(marks().empty());
}

TEST_F(RoutesFeedback, AnIllFormedFileNameIsReplacedInTheLine) {
  // In UTF-8 the byte E9 must be followed by two continuation bytes; here a dot follows, so that
  // one byte is replaced and the rest of the name stays.
  const int64_t bad = photo("/caf\xE9.jpg");
  ASSERT_EQ(post("/feedback", {{"q", "kopi"}, {"i", bad}}).body, ok);
  std::vector<std::string> lines = fileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["file"], "caf\xEF\xBF\xBD.jpg");
}

TEST_F(RoutesFeedback, LinesAreKeptWhenTheFileCannotBeWritten) {
  const int64_t a = photo("/a.jpg");
  const std::string earlier = "{\"q\":\"one\"}\n{\"q\":\"two\"}\n";
  test::writeFile(agent().feedbackFile, earlier);
  fs::permissions(agent().feedbackFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The main loop's thread, which writes the file, loses root's right to write any file.
  bool dropped = false;
  onLoop([&] { dropped = test::dropReadOverride(); });
  // Run as root without this drop, the append would succeed despite the read-only mode, and the
  // checks below would fail for the wrong reason.
  ASSERT_TRUE(dropped);

  ASSERT_EQ(post("/feedback", {{"q", "kucing"}, {"i", a}}).body, ok);
  EXPECT_EQ(test::readFile(agent().feedbackFile), earlier);
  EXPECT_EQ(marks().size(), 1u) << "the mark is learned all the same";

  // Without a folder to hold it nothing is written either, and the answer is the same.
  agent().feedbackFile = dir / "no folder" / "feedback.jsonl";
  EXPECT_EQ(post("/feedback", {{"q", "laut"}, {"i", a}}).body, ok);
  EXPECT_FALSE(fs::exists(agent().feedbackFile));
}

TEST_F(RoutesFeedback, ABodyNestedTooDeepIsRefusedAndTheLoopGoesOn) {
  const int64_t a = photo("/a.jpg");
  // The brackets balance, so the value is well-formed and its depth is the one reason to refuse
  // it. The JSON library writes nested values by recursion, which at this depth could use up the
  // thread's stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Both keys are copied into the line as sent, so both could carry a deep value into it.
  for (const char* key : {"filters", "rank"}) {
    SCOPED_TRACE(key);
    RouteAnswer answer =
        ask("POST", "/feedback", R"({"q": "kucing", "i": )" + std::to_string(a) + ",\"" + key + "\": " + deep + "}");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, json({{"error", "q, i?"}}));
  }
  EXPECT_FALSE(fs::exists(agent().feedbackFile));
  // Filters 63 levels deep are still taken.
  const std::string deepest = std::string(63, '[') + std::string(63, ']');
  // Together with the body's own object this makes 64 levels.
  EXPECT_EQ(
      ask("POST", "/feedback", R"({"q": "kucing", "i": )" + std::to_string(a) + R"(, "filters": )" + deepest + "}")
          .body,
      ok);
  EXPECT_EQ(fileLines().size(), 1u);
}

TEST_F(RoutesFeedback, AFailedMarkStillKeepsTheLine) {
  const int64_t a = photo("/a.jpg");
  // From here on inserts into the table fail, which separates the mark from the line: the answer
  // stays ok and the line is still appended.
  refuse("INSERT", "search_feedback");
  EXPECT_EQ(post("/feedback", {{"q", "kucing"}, {"i", a}}).body, ok);
  EXPECT_EQ(fileLines().size(), 1u);
  EXPECT_TRUE(marks().empty());
  RouteAnswer used = post("/used", {{"q", "kucing"}, {"items", {a}}});
  EXPECT_EQ(used.body, json({{"ok", true}, {"learned", 0}}));
}

TEST_F(RoutesFeedback, UsedMarksTheFirstFiftyItems) {
  const std::vector<int64_t> ids = addMany(80);
  RouteAnswer answer = post("/used", {{"q", "kucing"}, {"items", ids}});
  EXPECT_EQ(answer.body, json({{"ok", true}, {"learned", 50}}));
  auto stored = marks();
  ASSERT_EQ(stored.size(), 50u);
  // Stored marks and ids are both ascending, so this shows that the first 50 ids sent were taken
  // and ids[50] to ids[79] were not.
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i], std::make_tuple(learned("kucing"), ids[i], 1));
  }

  // The query goes to the engine as sent, its spaces too; unknown and repeated ids are skipped.
  answer = post("/used", {{"q", " laut"}, {"items", {ids[0], ids[0], ids.back() + 100}}});
  // The count covers the whole table, not this request: 50 marks for "kucing" plus one for "
  // laut", as the repeated id adds one mark and the unknown id none.
  EXPECT_EQ(answer.body, json({{"ok", true}, {"learned", 51}}));
  EXPECT_THAT(marks(), ::testing::Contains(std::make_tuple(learned(" laut"), ids[0], 1)));
  // A mark for a query and item replaces the earlier one.
  post("/feedback", {{"q", "kucing"}, {"i", ids[1]}});
  EXPECT_THAT(marks(), ::testing::Contains(std::make_tuple(learned("kucing"), ids[1], -1)));
  // An empty list is valid and adds nothing. The total is still 51, so the feedback just sent
  // replaced a row and did not add one.
  EXPECT_EQ(post("/used", {{"q", "kucing"}, {"items", json::array()}}).body, json({{"ok", true}, {"learned", 51}}));

  // A query of nothing but blanks is refused, although " laut" with its leading space was taken.
  // One item that is no number refuses the whole list.
  for (const std::string& body : std::vector<std::string>{
           R"({"q": "   ", "items": [1]})",
           R"({"q": " \t ", "items": [1]})",
           R"({"q": "kucing"})",
           R"({"q": "kucing", "items": [1, "x"]})",
           R"({"q": "kucing", "items": 1})",
           R"({"items": [1]})",
           "[]",
       }) {
    SCOPED_TRACE(body);
    RouteAnswer refused = ask("POST", "/used", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, json({{"error", "q, items?"}}));
  }
  // Nothing was stored from the refused bodies, not even for the valid id beside "x".
  EXPECT_EQ(marks().size(), 51u);
}

TEST_F(RoutesFeedback, LearningCountsAndClearsTheMarksOnly) {
  const int64_t a = photo("/a.jpg"), b = photo("/b.jpg");
  EXPECT_EQ(get("/learning").body, json({{"count", 0}}));
  post("/feedback", {{"q", "kucing"}, {"i", a}});
  post("/used", {{"q", "pantai"}, {"items", {a, b}}});
  // One mark from the feedback and two from the used items.
  EXPECT_EQ(get("/learning").body, json({{"count", 3}}));
  EXPECT_EQ(ask("GET", "/learning", R"({"anything": true})").body, json({{"count", 3}}));
  // The same path clears with POST and counts with GET; both answer with the number of marks left.
  EXPECT_EQ(ask("POST", "/learning").body, json({{"count", 0}}));
  EXPECT_TRUE(marks().empty());
  EXPECT_EQ(fileLines().size(), 1u) << "the file is not the learning";

  // A failing clear keeps the marks and says how many there are.
  post("/used", {{"q", "pantai"}, {"items", {a}}});
  // With deletes refused the clear cannot succeed, so the answer must come from the table's real
  // count and not from an assumed 0.
  refuse("DELETE", "search_feedback");
  EXPECT_EQ(ask("POST", "/learning").body, json({{"count", 1}}));
}

}  // namespace
}  // namespace quorvin
