// The usage-statistics routes through the router on a main loop of their
// own: the consent kept in "settings.json", the searches and events the page
// reports, and the days it fetches and reports as sent.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "http/Routes.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using Answer = test::RouteAnswer;

// Drives the statistics routes as the page would and compares whole JSON answers and the text of
// two files. A request goes from the test's thread to the main loop, where the settings and the
// statistics are also set up, and the test waits for the answer before it goes on. The consent
// steers what is kept: while it is null nothing is counted, with it events and searches are, and
// search texts need the second choice as well. Counts land on the day that the test's clock gives,
// and a day leaves the store once the page reports it as sent or the consent is withdrawn.
Clock::time_point localNoon(int year, int month, int day) {
  return Clock::from_time_t(static_cast<std::time_t>(test::localTime(year, month, day)));
}

// An agent's state with its data folder and a main loop on a thread of its
// own; the statistics' clock is the test's.
class StatsRoutes : public ::testing::Test {
 protected:
  StatsRoutes() {
    test::setUpAgentState(state, data / "catalog.sqlite", data);
    fs::create_directories(data);
    state.settingsFile = data / "settings.json";
    // Set on the loop's thread, where the routes run as well. The "faceScan" entry has nothing to
    // do with statistics; it shows later that saving the consent keeps the other settings.
    test::onLoop(state.loop, [&] { state.settings() = {{"faceScan", false}}; });
    restart(std::nullopt, false);
  }

  // Statistics as the start-up makes them from the stored choice.
  void restart(std::optional<bool> consent, bool queries) {
    // Replaced on the loop's thread, so that no request is using the old statistics meanwhile. The
    // clock callback reads `now` when it is called, so a later change of `now` moves the same
    // statistics to another day.
    test::onLoop(state.loop, [&] {
      state.stats() = std::make_unique<UsageStats>(statsFile, consent, queries, [this] { return now.load(); });
    });
  }

  Answer ask(const std::string& method, const std::string& path, const std::string& body = "") {
    Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    std::future<Response> pending = test::routeOnLoop(state, request);
    // A missing answer fails the test without ending it: the caller gets an empty Answer and goes
    // on to its own checks.
    if (!test::arrives(pending)) {
      ADD_FAILURE() << "no answer to " << path;
      return {};
    }
    return test::jsonAnswer(pending.get()).value_or(Answer{});
  }
  Answer post(const std::string& path, const json& body) { return ask("POST", path, body.dump()); }
  // POST that must answer {"ok": true}.
  void report(const std::string& path, const std::string& body) {
    Answer a = ask("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << " " << body;
    // Compared as text, so an extra member fails too. Bodies that a route ignores get this same
    // answer, so what was really taken shows only in the counts or in the file.
    EXPECT_EQ(a.body.dump(), R"({"ok":true})") << path << " " << body;
  }
  json stats() {
    Answer a = ask("GET", "/stats");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
  // Today's counts and queries.
  json todays(const char* member) {
    json days = stats()["days"];
    // Days are listed oldest first, so the last one is today as long as the clock has not been
    // moved back. With no days the result is an empty object, not an error.
    return days.empty() ? json::object() : days.back()[member];
  }

  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path statsFile = data / "stats.json";
  // Atomic because the test's thread sets it and the loop's thread reads it.
  std::atomic<Clock::time_point> now{localNoon(2025, 3, 2)};
  test::LoopThread main;
  // Must stay below `main` and `now`: it is built on main's loop, and as members are destroyed in
  // reverse order, the statistics go before the clock and the loop they use.
  AgentState state{main.loop};
};

TEST_F(StatsRoutes, BeforeTheUserIsAskedNothingCountsAndNothingGoesOut) {
  const std::string none = R"({"consent":null,"queries":false,"days":[]})";
  EXPECT_EQ(stats().dump(), none);
  report("/stats/query", R"({"q": "kucing", "results": 0})");
  report("/stats/used", R"({"q": "kucing"})");
  report("/stats/note", R"({"e": "open"})");
  EXPECT_EQ(stats().dump(), none);
  Answer outbox = ask("GET", "/stats/outbox");
  EXPECT_EQ(outbox.status, 200);
  EXPECT_EQ(outbox.body.dump(), none);
  // Saves even though there is no day to remove, so the file exists for the next check.
  report("/stats/sent", R"({"days": ["2025-03-01"]})");
  EXPECT_EQ(test::readFile(statsFile), "{}") << "nothing was ever counted";
}

TEST_F(StatsRoutes, TheConsentIsAppliedSavedAndKeptInTheSettings) {
  struct Case {
    std::string body;
    bool consent;
    bool queries;
  };
  // The number 1 is taken as consent, but the text "yes" is not taken as true, and a body that is
  // not an object declines both. A missing member counts as false. The cases share one state, so a
  // choice replaces the one before it.
  const std::vector<Case> cases = {
      {R"({"consent": true, "queries": true})", true, true},   {"not json", false, false},
      {R"({"consent": 1, "queries": "yes"})", true, false},    {"[true, true]", false, false},
      {R"({"consent": false, "queries": true})", false, true}, {R"({"consent": true})", true, false},
  };
  for (const Case& c : cases) {
    Answer a = ask("POST", "/stats/consent", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, json({{"ok", true}, {"consent", c.consent}, {"queries", c.queries}})) << c.body;
    const json settings = json::parse(test::readFile(state.settingsFile));
    EXPECT_EQ(settings, json({{"faceScan", false}, {"statsConsent", c.consent}, {"statsQueries", c.queries}}))
        << c.body;
    const json shown = stats();
    EXPECT_EQ(shown["consent"], c.consent) << c.body;
    // For {"consent": false, "queries": true} the answer and the settings file keep queries as
    // true, while /stats shows false.
    EXPECT_EQ(shown["queries"], c.consent && c.queries) << "texts are kept only with consent: " << c.body;
  }

  // Withdrawing erases the days at once, in memory and in the file.
  ASSERT_EQ(post("/stats/consent", {{"consent", true}, {"queries", true}}).status, 200);
  report("/stats/query", R"({"q": "kucing"})");
  // Used here for its save: it puts the counted search into the file, so that the withdrawal has
  // something to erase there.
  report("/stats/sent", "{}");
  ASSERT_EQ(todays("queries").dump(), R"({"kucing":[1,1]})");
  ASSERT_NE(test::readFile(statsFile), "{}");
  Answer off = ask("POST", "/stats/consent", "");
  EXPECT_EQ(off.body.dump(), R"({"ok":true,"consent":false,"queries":false})");
  EXPECT_EQ(stats().dump(), R"({"consent":false,"queries":false,"days":[]})");
  EXPECT_EQ(test::readFile(statsFile), "{}");
}

TEST_F(StatsRoutes, AChoiceThatCannotBeKeptAnswers500AndStillHolds) {
  test::writeFile(data / "plain", "x");
  // The parent of this path is a plain file, so the settings cannot be written there, whatever
  // rights the test runs with.
  state.settingsFile = data / "plain" / "settings.json";
  Answer a = post("/stats/consent", {{"consent", true}, {"queries", false}});
  EXPECT_EQ(a.status, 500);
  ASSERT_TRUE(a.body["error"].is_string()) << a.body.dump();
  EXPECT_FALSE(a.body["error"].get<std::string>().empty());
  EXPECT_EQ(test::readFile(data / "plain"), "x");
  // The choice is applied in memory although its save failed, so the event reported next is
  // counted.
  EXPECT_EQ(stats()["consent"], true);
  report("/stats/note", R"({"e": "open"})");
  EXPECT_EQ(todays("counts").dump(), R"({"ui.open":1})");

  // Once the folder is writable again the next choice is kept whole.
  state.settingsFile = data / "settings.json";
  EXPECT_EQ(post("/stats/consent", {{"consent", true}, {"queries", true}}).status, 200);
  EXPECT_EQ(json::parse(test::readFile(state.settingsFile)).dump(),
            R"({"faceScan":false,"statsConsent":true,"statsQueries":true})");
}

TEST_F(StatsRoutes, ThePageReportsItsSearchesUsesAndEvents) {
  restart(true, true);
  report("/stats/query", R"({"q": "Kucing Hitam", "results": 0, "person": true, "filters": ["kind", "date"]})");
  EXPECT_EQ(todays("counts").dump(),
            R"({"search":1,"search.filter.date":1,"search.filter.kind":1,"search.person":1,"search.zero":1})");
  // The text is kept in lower case. The first number counts its searches; the second rises with a
  // search and falls with a use: [1,1] here, [2,2] after the second search, [2,1] after one use.
  EXPECT_EQ(todays("queries").dump(), R"({"kucing hitam":[1,1]})");

  // Searches with results, no person, filters that are not all texts or
  // that break the name limits.
  report("/stats/query", R"({"q": "kucing hitam", "results": 4, "person": false, "filters": ["kind", 3]})");
  // All entries are texts here, so only "a b" is dropped and "place" counts. The texts "0" and
  // "true" mean neither zero results nor a person.
  report("/stats/query", R"({"q": "anjing", "results": "0", "person": "true", "filters": ["a b", "place"]})");
  report("/stats/query", R"({"q": "burung", "results": 0.0})");
  // Nothing at all for a body without a text "q".
  for (const char* body : {R"({"results": 0})", R"({"q": "", "results": 0})", R"({"q": 5})", "kucing", ""}) {
    report("/stats/query", body);
  }
  EXPECT_EQ(todays("counts").dump(),
            R"({"search":4,"search.filter.date":1,"search.filter.kind":1,"search.filter.place":1,)"
            R"("search.person":1,"search.zero":2})");
  EXPECT_EQ(todays("queries").dump(), R"({"anjing":[1,1],"burung":[1,1],"kucing hitam":[2,2]})");

  report("/stats/used", R"({"q": "KUCING HITAM"})");
  // No search for this text was reported, yet its use counts, which makes search.used 2.
  report("/stats/used", R"({"q": "kucing"})");
  report("/stats/used", R"({"q": 3})");
  report("/stats/used", "no body");
  EXPECT_EQ(todays("queries")["kucing hitam"], json::array({2, 1}));
  EXPECT_EQ(todays("counts")["search.used"], 2);

  report("/stats/note", R"({"e": "panel.open"})");
  report("/stats/note", R"({"e": "panel.open"})");
  report("/stats/note", R"({"e": "bad name"})");
  report("/stats/note", R"({"e": ["x"]})");
  report("/stats/note", R"({"name": "x"})");
  const json counts = todays("counts");
  EXPECT_EQ(counts["ui.panel.open"], 2);
  // The eight are search, its three filters, search.person, search.used, search.zero and
  // ui.panel.open, so the malformed events added no name.
  EXPECT_EQ(counts.size(), 8u) << counts.dump();
}

TEST_F(StatsRoutes, TheOutboxHandsOutEarlierDaysUntilTheyAreSent) {
  restart(true, false);
  for (int day : {28, 1, 2}) {
    // 28 stands for February, the others for March. The clock ends on 2 March, so that day is
    // today and the outbox holds it back.
    now = day == 28 ? localNoon(2025, 2, 28) : localNoon(2025, 3, day);
    report("/stats/note", R"({"e": "open"})");
  }
  Answer out = ask("GET", "/stats/outbox");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body.dump(), R"({"consent":true,"queries":false,"days":[)"
                             R"({"day":"2025-02-28","counts":{"ui.open":1},"queries":{}},)"
                             R"({"day":"2025-03-01","counts":{"ui.open":1},"queries":{}}]})");
  EXPECT_EQ(stats()["days"].size(), 3u);

  // A body without a list of texts sends nothing, but still saves.
  for (const char* body : {"", R"({"days": "2025-02-28"})", R"({"days": ["2025-02-28", 1]})"}) {
    report("/stats/sent", body);
  }
  EXPECT_EQ(json::parse(test::readFile(statsFile)).size(), 3u);
  // The unknown day 1999-01-01 is passed over and does not stop the other two from being removed.
  report("/stats/sent", R"({"days": ["2025-02-28", "2025-03-01", "1999-01-01"]})");
  EXPECT_EQ(ask("GET", "/stats/outbox").body["days"], json::array());
  EXPECT_EQ(test::readFile(statsFile), R"({"2025-03-02":{"c":{"ui.open":1}}})");
}

}  // namespace
}  // namespace quorvin
