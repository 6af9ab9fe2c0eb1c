// The user's settings file and what the agent takes from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/Settings.h"
#include "platform/JSONText.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Each row compares a whole SettingChoices, so a key that changed the wrong field would fail too.
// A mistyped key falls back on its own: with faceScan "no" and speech true, faceScan keeps its
// default and speech is still taken.
TEST(Settings, ChoicesTakeTheirDefaultsForMissingOrMistypedKeys) {
  struct Case {
    const char* settings;
    SettingChoices choices;
  };
  // Expected values start from the struct's own defaults, so the table checks the fallback and not
  // which defaults were chosen.
  SettingChoices defaults;
  // Works on a copy, so no row's change reaches another row.
  auto with = [&](auto change) {
    SettingChoices c = defaults;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"{}", defaults},
      {R"({"faceScan": "no", "speech": true})", with([](SettingChoices& c) { c.speech = true; })},
      {R"({"faceScan": false, "indexAll": false, "autoScanDisks": true})", with([](SettingChoices& c) {
         c.faceScan = false;
         c.indexAll = false;
         c.autoScanDisks = true;
       })},
      {R"({"autoScanDisks": 1, "indexAll": 0, "speech": "true"})", defaults},
      {R"({"excluded": ["/a/b", "/c"]})", with([](SettingChoices& c) {
         // The list is taken whole or not at all: ["/a", 3] below gives the default, not ["/a"].
         c.excluded = std::vector<std::string>{"/a/b", "/c"};
       })},
      {R"({"excluded": []})", with([](SettingChoices& c) { c.excluded = std::vector<std::string>{}; })},
      {R"({"excluded": ["/a", 3]})", defaults},
      {R"({"excluded": "/a"})", defaults},
      {R"({"statsConsent": false, "statsQueries": true})", with([](SettingChoices& c) {
         // The two statistics switches are read independently; a refused consent does not clear
         // statsQueries here.
         c.statsConsent = false;
         c.statsQueries = true;
       })},
      {R"({"statsConsent": true})", with([](SettingChoices& c) { c.statsConsent = true; })},
      {R"({"statsConsent": 1, "statsQueries": "yes"})", defaults},
      {R"({"unknown": {"deep": [1, 2]}, "suggestSeenFace": 12})", defaults},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settingChoices(ordered_json::parse(c.settings)), c.choices) << c.settings;
  }
  // A root that is not an object gives the defaults instead of throwing.
  EXPECT_EQ(settingChoices(ordered_json::array()), defaults);
}

TEST(Settings, ReadGivesTheObjectOrNothing) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> bytes;
    ordered_json expected;
  };
  // The closed nesting and the oversized text are well-formed JSON, so a limit has to refuse them,
  // not a syntax error. The oversized file is 9 bytes past the bound: 7 before the filler and 2
  // after it.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ordered_json::object()},
      {"not JSON", "{\"speech\": tru", ordered_json::object()},
      {"an array", "[1, 2]", ordered_json::object()},
      {"a text", "\"speech\"", ordered_json::object()},
      {"an object", R"({"speech": true, "x": [1]})", ordered_json::parse(R"({"speech": true, "x": [1]})")},
      {"nested too deep", R"({"x":)" + std::string(100'000, '['), ordered_json::object()},
      {"nested too deep and closed",
       R"({"speech": true, "x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       ordered_json::object()},
      {"larger than its bound", R"({"x": ")" + std::string(kMaxSettingsBytes, 'a') + R"("})", ordered_json::object()},
  };
  // A fresh name per row keeps the bytes of one case from being read by the next.
  int n = 0;
  for (const Case& c : cases) {
    fs::path file = dir / ("settings" + std::to_string(n++) + ".json");
    if (c.bytes) test::writeFile(file, *c.bytes);
    EXPECT_EQ(readSettings(file), c.expected) << c.what;
  }
  // Neither a fifo nor a link to a device is opened for reading.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  // The device never reaches an end, so reading it to the end would not finish; opening the fifo
  // without a writer would block.
  fs::create_symlink("/dev/zero", dir / "zero.json");
  EXPECT_EQ(readSettings(dir / "fifo.json"), ordered_json::object());
  EXPECT_EQ(readSettings(dir / "zero.json"), ordered_json::object());
}

// Writing indents every level, so a saved file grows with the square of its
// nesting: what was read stays small enough to write.
TEST(Settings, SavedSettingsStaySmallWhateverTheFileHeld) {
  test::TempDir dir;
  const fs::path file = dir / "settings.json";
  // 20 KB nested 10,000 deep: unreadable, so the save holds the new key alone.
  test::writeFile(file, R"({"x":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}");
  // Written back as it stood, this nesting would need about 200 million spaces: two per level, on
  // the way in and again on the way out.
  Settings settings = readSettings(file);
  settings["faceScan"] = false;
  ASSERT_EQ(writeSettings(file, settings), std::nullopt);
  // The exact bytes fix the format: two spaces of indent and no newline at the end.
  EXPECT_EQ(test::readFile(file), "{\n  \"faceScan\": false\n}");

  // The deepest nesting read is kept, and written in a few kilobytes.
  const int depth = kMaxJSONDepth - 1;
  // The outer object is a level too, so kMaxJSONDepth - 1 arrays inside it reach the limit
  // exactly.
  test::writeFile(file, R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  settings = readSettings(file);
  // Had the read been refused, the size and round-trip checks below would pass on an almost empty
  // object.
  ASSERT_TRUE(settings.contains("x"));
  settings["faceScan"] = false;
  ASSERT_EQ(writeSettings(file, settings), std::nullopt);
  EXPECT_LT(fs::file_size(file), 16'384u);
  EXPECT_EQ(readSettings(file), settings);
}

TEST(Settings, WriteReplacesTheFileWholeAndKeepsUnknownKeys) {
  test::TempDir dir;
  const fs::path file = dir / "settings.json";
  test::writeFile(file, R"({"speech": false, "fromANewerVersion": {"a": [1, 2, 3]}, "excluded": ["/x"]})");
  Settings settings = readSettings(file);
  settings["speech"] = true;
  settings["autoScanDisks"] = true;
  writeSettings(file, settings);

  const std::string written = test::readFile(file);
  // ordered_json compares members in sequence, so this holds the key order as well as the values.
  EXPECT_EQ(ordered_json::parse(written), settings);
  EXPECT_NE(written.find("\n  \"speech\": true"), std::string::npos) << "indented: " << written;
  EXPECT_EQ(readSettings(file)["fromANewerVersion"]["a"], ordered_json::parse("[1, 2, 3]"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // A temporary file left beside the settings would show up as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << "no temporary file stays";

  EXPECT_EQ(writeSettings(file, settings), std::nullopt);

  // A folder that cannot hold the file: nothing thrown, nothing written, the
  // failure described.
  test::writeFile(dir / "plain", "x");
  std::optional<std::string> error;
  // A plain file stands where the folder should be, which fails for every user, root included,
  // unlike a folder without write permission.
  EXPECT_NO_THROW(error = writeSettings(dir / "plain" / "settings.json", settings));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Not a directory"), std::string::npos) << *error;
  EXPECT_EQ(test::readFile(dir / "plain"), "x");
}

}  // namespace
}  // namespace quorvin
