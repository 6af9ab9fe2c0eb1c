// The usage statistics: what counts and what is dropped, the consent and
// query switches, the days handed out and forgotten, and "stats.json" as it
// is read and written, with a clock the tests move.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "http/UsageStats.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using test::repeated;

// The local moment of a date and time.
Clock::time_point localMoment(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  // Goes through local time, so the day matches dayOf in whatever time zone the tests run. Noon as
  // the default keeps a moment well away from the change of day.
  return Clock::from_time_t(static_cast<std::time_t>(test::localTime(year, month, day, hour, minute, second)));
}

// Statistics kept in a temporary folder, on a clock the test sets.
class Stats : public ::testing::Test {
 protected:
  // Every object made in a test uses the same file, so making a second one acts as a restart. The
  // clock reads the fixture's now at each call, so moving it also affects objects that already
  // exist.
  std::unique_ptr<UsageStats> make(std::optional<bool> consent, bool queries) {
    return std::make_unique<UsageStats>(file, consent, queries, [this] { return now.load(); });
  }
  // Today's counts and queries as the preview shows them; {} when today is not stored.
  json today(const UsageStats& stats, const char* member) {
    for (const json& day : stats.preview()) {
      if (day["day"] == dayOf(now.load())) return day[member];
    }
    return json::object();
  }
  // Formats the local date as the stored days are named, such as 2025-03-01, without asking the
  // class under test.
  static std::string dayOf(Clock::time_point t) {
    std::time_t seconds = Clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
  }
  json fileJSON() { return json::parse(test::readFile(file)); }

  // Must stay above file, which is built from it; members are initialised in the order of their
  // declaration.
  test::TempDir dir;
  const fs::path file = dir / "stats.json";
  // Atomic because the clock may be read from several threads at once, as in the last test.
  std::atomic<Clock::time_point> now{localMoment(2025, 3, 1)};
};

TEST_F(Stats, NothingCountsBeforeTheUserIsAskedAndNothingIsWritten) {
  auto stats = make(std::nullopt, true);
  stats->note("app.open", 1);
  stats->noteQuery("kucing", 3);
  // With nothing counted there is nothing to save, so not even an empty file appears.
  stats->saveIfNeeded();
  EXPECT_EQ(stats->preview(), json::array());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(stats->consent(), std::nullopt);
  EXPECT_TRUE(stats->includeQueries()) << "stored unchanged, not combined with the consent";
}

TEST_F(Stats, EventNamesAreShortAndMadeOfLettersMarksDigitsAndThreeSigns) {
  const std::string e = "e\xCC\x81";  // e and a combining acute accent: one character, two scalars
  struct Case {
    std::string name;
    bool counts;
  };
  // Length is limited in characters, with a separate bound on bytes: 60 accented letters take 180
  // bytes and count, while one letter under 300 accents takes 601 bytes and is dropped.
  const std::vector<Case> cases = {
      {"app.open", true},
      {"scan-start_2", true},
      {"ui.Sélection", true},
      {"ui.\xD9\xA3\xD9\xA4", true},  // Arabic-Indic digits
      {"ui.\xE5\x86\x99\xE7\x9C\x9F", true},
      {repeated("a", 60), true},
      {repeated(e, 60), true},  // 60 characters of 120 scalars
      {"", true},
      {repeated("a", 61), false},
      {repeated(e, 61), false},
      {"ui.two words", false},
      {"ui.a/b", false},
      {"ui.a:b", false},
      {"ui.a+b", false},
      {"ui.\xF0\x9F\x91\x8D", false},  // an emoji is a symbol
      {"ui.\t", false},
      {"ui.\xC3", false},  // ill-formed
      // One character of 300 scalars: short in characters, but not in bytes.
      {"a" + repeated("\xCC\x81", 300), false},
  };
  auto stats = make(true, false);
  for (const Case& c : cases) stats->note(c.name, 1);
  // Amounts of zero or less are dropped: app.open stays at 1 from the table, and scan.start gets
  // no entry, which the size check below would reveal.
  stats->note("app.open", 0);
  stats->note("scan.start", -3);
  json expected = json::object();
  for (const Case& c : cases) {
    if (c.counts) expected[c.name] = 1;
  }
  const json counts = today(*stats, "counts");
  // The size catches a refused name that was counted after all; the loop after it catches an
  // accepted name that is missing or has the wrong number.
  EXPECT_EQ(counts.size(), expected.size()) << counts.dump();
  // A missing name yields null, which never equals 1, so it fails here without an exception.
  for (const auto& [name, n] : expected.items()) EXPECT_EQ(counts.value(name, json()), n) << name;
  stats->note("scan.files", 40);
  stats->note("scan.files", 2);
  EXPECT_EQ(today(*stats, "counts")["scan.files"], 42);
}

TEST_F(Stats, SearchTextsAreLowerCasedTrimmedAndCountedDownWhenUsed) {
  auto stats = make(true, true);
  // Only the ends are trimmed; the space between the words stays.
  stats->noteQuery("  Kucing HITAM \n", 0);
  // The pair holds the number of searches and how many of them are still without a use. The second
  // argument of noteQuery does not show in it: 0 here and 5 below both give [1,1].
  EXPECT_EQ(today(*stats, "queries").dump(), R"({"kucing hitam":[1,1]})");
  // The used text is folded like the searched one, so its case does not matter.
  stats->noteUsed("KUCING HITAM");
  EXPECT_EQ(today(*stats, "queries")["kucing hitam"], json::array({1, 0}));
  // A second use for a single search leaves the open number at 0 instead of taking it below.
  stats->noteUsed("kucing hitam");
  EXPECT_EQ(today(*stats, "queries")["kucing hitam"], json::array({1, 0}));
  // Using a text that was never searched, or an empty one, creates no entry; the size of 4 below
  // depends on it.
  stats->noteUsed("anjing");
  stats->noteUsed("");

  // Unicode spaces and line breaks go too; texts that are only those count nothing.
  stats->noteQuery("\xE3\x80\x80\xC3\x89t\xC3\xA9\xE2\x80\xA8\xC2\x85", 5);
  stats->noteQuery(" \t\r\n\xE2\x80\xA9", 0);
  stats->noteQuery("", 0);
  // The first 100 characters, whole: an accented letter of two scalars is
  // one; a text of flags is cut at 400 bytes (50 flags of 8 bytes).
  const std::string accent = "e\xCC\x81";
  const std::string flag = "\xF0\x9F\x87\xAE\xF0\x9F\x87\xA9";
  // 99 letters and the accented one make 100 characters, so "tail" is cut off and the accent stays
  // with its letter.
  stats->noteQuery(repeated("a", 99) + accent + "tail", 0);
  // 60 flags are within 100 characters but take 480 bytes, so the byte limit cuts here: 400 / 8 =
  // 50 whole flags.
  stats->noteQuery(repeated(flag, 60), 0);
  const json queries = today(*stats, "queries");
  // The four are "kucing hitam", the accented word, the cut letters and the cut flags.
  EXPECT_EQ(queries.size(), 4u) << queries.dump();
  EXPECT_EQ(queries.value("\xC3\xA9t\xC3\xA9", json()), json::array({1, 1}));
  EXPECT_TRUE(queries.contains(repeated("a", 99) + accent)) << queries.dump();
  EXPECT_TRUE(queries.contains(repeated(flag, 50))) << queries.dump();

  // Without the query switch nothing about texts changes.
  auto plain = make(true, false);
  // Nothing was saved above, so this object starts without stored texts although it shares the
  // file.
  plain->noteQuery("kucing", 0);
  EXPECT_EQ(today(*plain, "queries"), json::object());
}

TEST_F(Stats, ADayKeepsAtMost300TextsAnd300EventNames) {
  auto stats = make(true, true);
  stats->noteQuery("known", 0);
  stats->noteQuery("known", 0);
  // Two searches and one use leave "known" at [2,1]; the search made once the day is full brings
  // it to [3,2].
  stats->noteUsed("known");
  // Starts at 1 because "known" already takes one of the 300 places.
  for (int i = 1; i < 300; ++i) stats->noteQuery("text " + std::to_string(i), 0);
  stats->noteQuery("one too many", 0);
  // The limit stops new texts only; one already stored goes on counting.
  stats->noteQuery("known", 0);
  json queries = today(*stats, "queries");
  EXPECT_EQ(queries.size(), 300u);
  EXPECT_FALSE(queries.contains("one too many"));
  EXPECT_EQ(queries["known"], json::array({3, 2}));

  for (int i = 0; i < 300; ++i) stats->note("ui.e" + std::to_string(i), 1);
  stats->note("ui.e300", 1);
  // The same holds for event names: ui.e300 finds no place, while ui.e7 rises to 2.
  stats->note("ui.e7", 1);
  json counts = today(*stats, "counts");
  EXPECT_EQ(counts.size(), 300u);
  EXPECT_FALSE(counts.contains("ui.e300"));
  EXPECT_EQ(counts["ui.e7"], 2);

  // The next day starts afresh.
  now = localMoment(2025, 3, 2);
  // The limit belongs to a day, so the name and the text refused yesterday are accepted now.
  stats->note("ui.e300", 1);
  stats->noteQuery("one too many", 0);
  EXPECT_EQ(today(*stats, "counts").dump(), R"({"ui.e300":1})");
  EXPECT_EQ(today(*stats, "queries").dump(), R"({"one too many":[1,1]})");
}

TEST_F(Stats, ConsentChangesEraseWhatTheUserNoLongerAllows) {
  auto stats = make(true, true);
  stats->note("app.open", 1);
  stats->noteQuery("kucing", 0);
  now = localMoment(2025, 3, 2);
  stats->note("search", 1);
  stats->noteQuery("anjing", 0);
  // Puts both days with their texts in the file, so the later checks show that they are erased
  // there too and not just in memory.
  stats->saveIfNeeded();

  // Switching the texts off removes them from every stored day, not just today, and leaves the
  // counts.
  stats->setConsent(true, false);
  EXPECT_FALSE(stats->includeQueries());
  stats->noteQuery("burung", 0);
  stats->saveIfNeeded();
  EXPECT_EQ(stats->preview().dump(), R"([{"day":"2025-03-01","counts":{"app.open":1},"queries":{}},)"
                                     R"({"day":"2025-03-02","counts":{"search":1},"queries":{}}])");
  // The file uses the short keys "c" and "q" and leaves out an empty "q", while the preview spells
  // both members out and shows them even when empty.
  EXPECT_EQ(fileJSON().dump(), R"({"2025-03-01":{"c":{"app.open":1}},"2025-03-02":{"c":{"search":1}}})");

  // A refusal overrides the query switch passed with it, so includeQueries is false although true
  // was given.
  stats->setConsent(false, true);
  EXPECT_EQ(stats->consent(), false);
  EXPECT_FALSE(stats->includeQueries());
  stats->note("app.open", 1);
  EXPECT_EQ(stats->preview(), json::array());
  stats->saveIfNeeded();
  // The file is emptied rather than deleted, so no earlier day survives on disk.
  EXPECT_EQ(test::readFile(file), "{}");

  // Agreeing again starts from nothing.
  stats->setConsent(true, true);
  EXPECT_TRUE(stats->includeQueries());
  stats->noteQuery("kucing", 0);
  // A day can exist with texts alone; its counts are then an empty object.
  EXPECT_EQ(stats->preview().dump(), R"([{"day":"2025-03-02","counts":{},"queries":{"kucing":[1,1]}}])");
}

TEST_F(Stats, TheOutboxHoldsTheDaysBeforeTodayUntilTheyAreSent) {
  auto stats = make(true, false);
  EXPECT_EQ(stats->preview(), json::array());
  // The days are noted out of order, 2 March, 1 March and then 28 February, so the sorted output
  // below cannot come from the order of insertion.
  for (int day : {2, 1}) {
    now = localMoment(2025, 3, day);
    stats->note("app.open", day);
  }
  now = localMoment(2025, 2, 28);
  stats->note("app.open", 1);
  now = localMoment(2025, 3, 2, 9);
  json out = stats->outbox();
  ASSERT_EQ(out.size(), 2u) << out.dump();
  EXPECT_EQ(out[0].dump(), R"({"day":"2025-02-28","counts":{"app.open":1},"queries":{}})");
  EXPECT_EQ(out[1]["day"], "2025-03-01");
  // Reading the outbox removes nothing: both earlier days and today are still there, so a failed
  // sending can be repeated.
  EXPECT_EQ(stats->preview().size(), 3u);

  // A day that is not stored is ignored, and today stays because it is not named.
  stats->markSent({"2025-02-28", "2025-03-01", "2024-01-01"});
  EXPECT_EQ(stats->outbox(), json::array());
  EXPECT_EQ(stats->preview().dump(), R"([{"day":"2025-03-02","counts":{"app.open":2},"queries":{}}])");

  // Sending nothing still counts as a change: the next save writes the file.
  stats->saveIfNeeded();
  // With the file gone, a write by the next save can be told from a save that did nothing.
  fs::remove(file);
  stats->markSent({});
  stats->saveIfNeeded();
  EXPECT_EQ(fileJSON().dump(), R"({"2025-03-02":{"c":{"app.open":2}}})");
}

TEST_F(Stats, ADayEndsAtLocalMidnight) {
  auto stats = make(true, false);
  now = localMoment(2025, 3, 1, 23, 59, 59);
  stats->note("app.open", 1);
  // One second later is a new day, so the two events must land in separate entries.
  now = localMoment(2025, 3, 2, 0, 0, 0);
  stats->note("app.open", 1);
  EXPECT_EQ(stats->preview().dump(), R"([{"day":"2025-03-01","counts":{"app.open":1},"queries":{}},)"
                                     R"({"day":"2025-03-02","counts":{"app.open":1},"queries":{}}])");
}

TEST_F(Stats, TheFileIsReadBackWithConsentAndWrittenOnlyAfterAChange) {
  {
    // The inner scope ends this object before the next one is made, which therefore knows only
    // what the file holds.
    auto stats = make(true, true);
    stats->note("app.open", 1);
    stats->noteQuery("kucing", 0);
    stats->saveIfNeeded();
  }
  EXPECT_EQ(test::readFile(file), R"({"2025-03-01":{"c":{"app.open":1},"q":{"kucing":[1,1]}}})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"stats.json"}) << "no temporary file stays";

  auto stats = make(true, true);
  EXPECT_EQ(stats->preview().dump(), R"([{"day":"2025-03-01","counts":{"app.open":1},"queries":{"kucing":[1,1]}}])");
  // The marker text shows whether a save touched the file. The object already loaded its days, so
  // it never reads this text.
  test::writeFile(file, "left alone");
  stats->saveIfNeeded();
  EXPECT_EQ(test::readFile(file), "left alone") << "nothing changed since the load";

  // A failed write is dropped; the save after the next change writes everything.
  fs::remove(file);
  // A folder in the file's place makes the write fail.
  fs::create_directory(file);
  stats->note("search", 1);
  stats->saveIfNeeded();
  fs::remove(file);
  // The failed save already cleared the note of a pending change, so this one has nothing to do
  // and the file stays missing.
  stats->saveIfNeeded();
  EXPECT_FALSE(fs::exists(file));
  stats->note("search", 1);
  stats->saveIfNeeded();
  // The failed save lost no counts: search is 2, one from before it and one from after, next to
  // the days loaded at the start.
  EXPECT_EQ(test::readFile(file), R"({"2025-03-01":{"c":{"app.open":1,"search":2},"q":{"kucing":[1,1]}}})");
}

TEST_F(Stats, FilesThatAreNotDaysOfObjectsStartEmpty) {
  const std::string deep =
      R"({"2025-03-01": {"c": {"a": 1}, "x": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  // One bad day voids the whole file: the valid 2025-03-01 in the fourth and fifth texts must not
  // show either. The deep text is well-formed and made of objects per day, so its nesting alone is
  // what refuses it.
  for (const std::string& content : {std::string(), std::string("not json"), std::string("[1, 2]"),
                                     std::string(R"({"2025-03-01": {"c": {"a": 1}}, "2025-03-02": 3})"),
                                     std::string(R"({"2025-03-01": {"c": {"a": 1}}, "2025-03-02": [1]})"), deep}) {
    test::writeFile(file, content);
    // Cut to 60 bytes because the deep text would fill the message with 200,000 brackets.
    EXPECT_EQ(make(true, true)->preview(), json::array()) << content.substr(0, 60);
  }
  fs::remove(file);
  EXPECT_EQ(make(true, true)->preview(), json::array());
  // Neither a fifo nor a link to a device is opened for reading.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  // Opening a fifo that nobody writes to would hang the start; it must count as no stored days.
  EXPECT_EQ(make(true, true)->preview(), json::array());
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(make(true, true)->preview(), json::array());
}

TEST_F(Stats, AnEditedFileKeepsWhatItCannotCount) {
  test::writeFile(file, R"({"2025-03-01": {"c": {"app.open": 2, "bad": "x"}, "q": {"short": [4], "ok": [2, 1]},
                            "note": "kept"},
                            "2025-02-01": {"c": {"big": 9223372036854775807}, "q": {"x": "y"}}})");
  auto stats = make(true, true);
  // The counts of a day show whole or not at all: "bad" hides app.open with it. A text keeps its
  // array even when that is not a pair, and the days come out sorted although the file has them
  // the other way round.
  EXPECT_EQ(stats->preview().dump(), R"([{"day":"2025-02-01","counts":{"big":9223372036854775807},"queries":{}},)"
                                     R"({"day":"2025-03-01","counts":{},"queries":{"ok":[2,1],"short":[4]}}])");
  // [4] is not a pair of numbers, so neither the search nor the use changes it, while the valid
  // "ok" goes from [2,1] to [3,2].
  stats->noteQuery("short", 0);
  stats->noteUsed("short");
  stats->noteQuery("ok", 0);
  // The unreadable counts are replaced by new ones, so app.open starts again at 1 and does not
  // become 3.
  stats->note("app.open", 1);
  now = localMoment(2025, 2, 1);
  // The sum would not fit in 64 signed bits, so the count stays at its largest value instead of
  // wrapping to a negative one.
  stats->note("big", 5);
  stats->saveIfNeeded();
  // The unknown member "note" survives the rewrite, whereas the February texts, whose value was no
  // array, are gone.
  EXPECT_EQ(fileJSON().dump(), R"({"2025-02-01":{"c":{"big":9223372036854775807}},)"
                               R"("2025-03-01":{"c":{"app.open":1},"note":"kept","q":{"ok":[3,2],"short":[4]}}})");
}

TEST_F(Stats, ARefusalAtStartEmptiesTheFileAndNoChoiceKeepsIt) {
  const std::string old = R"({"2025-02-01":{"c":{"app.open":3},"q":{"kucing":[1,1]}}})";
  test::writeFile(file, old);
  {
    // Never asked: the stored days are read, nothing counts, the file stays.
    auto stats = make(std::nullopt, true);
    // An open question of consent hides nothing already stored; it only stops new counting.
    EXPECT_EQ(stats->preview().dump(), R"([{"day":"2025-02-01","counts":{"app.open":3},"queries":{"kucing":[1,1]}}])");
    stats->note("app.open", 1);
    stats->saveIfNeeded();
    EXPECT_EQ(test::readFile(file), old);
    // Agreeing later adds to the stored days instead of replacing them.
    stats->setConsent(true, true);
    // Had the object started empty, this save would replace the file with today alone and lose
    // February.
    stats->note("app.open", 1);
    stats->saveIfNeeded();
    EXPECT_EQ(fileJSON().dump(), R"({"2025-02-01":{"c":{"app.open":3},"q":{"kucing":[1,1]}},)"
                                 R"("2025-03-01":{"c":{"app.open":1}}})");
  }
  test::writeFile(file, old);
  {
    // Refused (a refusal whose save failed left the days): the first save erases them.
    auto stats = make(false, false);
    EXPECT_EQ(stats->preview(), json::array());
    // No call has changed anything since the start, so the refusal itself must have marked the
    // stored days for erasure.
    stats->saveIfNeeded();
    EXPECT_EQ(test::readFile(file), "{}");
  }
  {
    // A refusal with no file writes none.
    fs::remove(file);
    make(false, false)->saveIfNeeded();
    EXPECT_FALSE(fs::exists(file));
  }
  // Left days never come back into the outbox after a later consent.
  test::writeFile(file, old);
  auto stats = make(false, false);
  // The file still holds the old day at this point, since nothing was saved after the refusal. The
  // day was dropped when the object was made, so consent finds nothing to bring back.
  stats->setConsent(true, true);
  stats->note("app.open", 1);
  EXPECT_EQ(stats->outbox(), json::array());
  stats->saveIfNeeded();
  EXPECT_EQ(fileJSON().dump(), R"({"2025-03-01":{"c":{"app.open":1}}})");
}

TEST_F(Stats, CountsFromManyThreadsWhileSavingAreAllKept) {
  auto stats = make(true, true);
  std::atomic<bool> counting{true};
  // Saves without pause while the others count, so writing the file overlaps with changes to the
  // data being written.
  std::thread saver([&] {
    while (counting) stats->saveIfNeeded();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < 500; ++i) {
        stats->note("search", 1);
        // Each thread has its own text and follows every search with a use, so the open number
        // goes 0, 1, 0 each round and ends at [500,0]. All four share "search", which must reach 4
        // * 500 = 2000.
        stats->noteQuery("text " + std::to_string(t), 0);
        stats->noteUsed("text " + std::to_string(t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Cleared only after the counting threads have ended, so the saver runs alongside them to the
  // last count.
  counting = false;
  saver.join();
  // Writes whatever was counted after the saver's last pass.
  stats->saveIfNeeded();
  const json written = fileJSON()["2025-03-01"];
  EXPECT_EQ(written["c"]["search"], 2000);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(written["q"]["text " + std::to_string(t)], json::array({500, 0}));
}

}  // namespace
}  // namespace quorvin
