// The agent's environment settings, locations, stored accelerator choice and
// the line for an engine that cannot be built.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The digits must fill the whole text after at most one plus, so a space, a minus or a trailing
// letter gives the default. The accepted range is 1 to 65535: "00080" is 80, while "000" and
// "65536" both give 8770, the latter instead of wrapping round to 0 in 16 bits.
TEST(PortSetting, ReadsDigitsWithAnOptionalPlusAndFallsBackTo8770) {
  struct Case {
    std::optional<std::string> text;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8770}, {"8080", 8080},  {"+8080", 8080}, {"00080", 80},   {"1", 1},
      {"65535", 65535},     {"abc", 8770},   {"", 8770},      {"70000", 8770}, {"65536", 8770},
      {"0", 8770},          {"+0", 8770},    {"000", 8770},   {"+", 8770},     {"++80", 8770},
      {"-8080", 8770},      {" 8080", 8770}, {"8080 ", 8770}, {"80a", 8770},   {"99999999999999999999", 8770},
  };
  for (const Case& c : cases) {
    // The quotes tell the empty text from an absent setting when a case fails.
    EXPECT_EQ(portSetting(c.text), c.port) << (c.text ? "\"" + *c.text + "\"" : "absent");
  }
}

// Unlike the port, a minus sign and zero are accepted here. Both limits are tried with their outer
// neighbours, so 2147483647 is kept while 2147483648 becomes 0 and does not wrap to a negative
// number. A result of 0 therefore does not tell a written "0" from unreadable text.
TEST(ParentPIDSetting, ReadsASigned32BitNumberElseZero) {
  struct Case {
    std::optional<std::string> text;
    int32_t pid;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"abc", 0},
      {"", 0},
      {"1234", 1234},
      {"+12", 12},
      {"-5", -5},
      {"0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},
      {"-2147483649", 0},
      {"12x", 0},
      {" 12", 0},
      {"-", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parentPIDSetting(c.text), c.pid) << (c.text ? "\"" + *c.text + "\"" : "absent");
  }
}

TEST(Locations, ComeFromTheEnvironmentOrTheirDefaults) {
  const fs::path home = "/home/u";
  // Read at run time because the relative cases are expected below whatever folder the tests are
  // started in.
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* what;
    // The settings are handed over as a value, so these cases need no change to the variables of
    // the test process.
    Environment env;
    fs::path models, appSupport, catalog, ui;
  };
  const std::vector<Case> cases = {
      {"nothing set",
       {},
       "/home/u/Wendmor/bench/models",
       "/home/u/.local/share/Quorvin",
       "/home/u/.local/share/Quorvin/catalog.sqlite",
       "/home/u/Wendmor/bench/demo/index.html"},
      {"absolute paths",
       {{"QUORVIN_MODELS", "/m"},
        {"QUORVIN_CATALOG", "/d/cat.db"},
        {"QUORVIN_UI", "/w/page.html"},
        {"XDG_DATA_HOME", "/x"}},
       "/m",
       "/x/Quorvin",
       "/d/cat.db",
       "/w/page.html"},
      {"relative paths are taken from the working directory",
       {{"QUORVIN_MODELS", "m"}, {"QUORVIN_CATALOG", "d/cat.db"}, {"QUORVIN_UI", "page.html"}},
       cwd / "m",
       "/home/u/.local/share/Quorvin",
       cwd / "d/cat.db",
       cwd / "page.html"},
      {"empty values count as absent; a relative XDG_DATA_HOME is ignored",
       {{"QUORVIN_MODELS", ""}, {"QUORVIN_CATALOG", ""}, {"QUORVIN_UI", ""}, {"XDG_DATA_HOME", "rel"}},
       "/home/u/Wendmor/bench/models",
       "/home/u/.local/share/Quorvin",
       "/home/u/.local/share/Quorvin/catalog.sqlite",
       "/home/u/Wendmor/bench/demo/index.html"},
      {"an empty XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", ""}},
       "/home/u/Wendmor/bench/models",
       "/home/u/.local/share/Quorvin",
       "/home/u/.local/share/Quorvin/catalog.sqlite",
       "/home/u/Wendmor/bench/demo/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The catalog's default lies in this folder, not directly in the home folder, so it has to be
    // found before catalogPathFrom is called.
    fs::path appSupport = appSupportFrom(c.env, home);
    EXPECT_EQ(modelsRootFrom(c.env, home), c.models);
    EXPECT_EQ(appSupport, c.appSupport);
    EXPECT_EQ(catalogPathFrom(c.env, appSupport), c.catalog);
    EXPECT_EQ(uiFileFrom(c.env, home), c.ui);
  }
}

// An empty HOME counts as absent, just like a missing one, and both lead to the user's password
// entry.
TEST(Locations, HomeIsHOMEElseThePasswordEntry) {
  EXPECT_EQ(homeFolder({{"HOME", "/somewhere"}}), fs::path("/somewhere"));
  passwd* entry = ::getpwuid(::getuid());
  // getpwuid gives null for a user without an entry; stopping here avoids reading pw_dir through a
  // null pointer.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(homeFolder({{"HOME", ""}}), fs::path(entry->pw_dir));
  EXPECT_EQ(homeFolder({}), fs::path(entry->pw_dir));
}

// A text other than "cpu" under "use" is returned. A number, a null, a missing key, an array at
// the top, cut-off JSON and a missing file all give no accelerator.
TEST(BenchAccelerator, IsTheUseTextOfTheFileUnlessCpu) {
  test::TempDir dir;
  struct Case {
    std::optional<std::string> bytes;
    std::optional<std::string> accelerator;
  };
  const std::vector<Case> cases = {
      {R"({"use": "gpu", "images": 32})", "gpu"},
      {R"({"results": [], "use": "all"})", "all"},
      {R"({"use": "cpu"})", std::nullopt},
      {R"({"use": 3})", std::nullopt},
      {R"({"use": null})", std::nullopt},
      {R"({"error": "belum cukup thumbnail untuk diukur"})", std::nullopt},
      {R"(["use", "gpu"])", std::nullopt},
      {"{\"use\": \"gpu\"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case keeps the last one honest: it writes nothing, and must not find the
    // file of an earlier case.
    fs::path file = dir / ("bench" + std::to_string(n++) + ".json");
    if (c.bytes) test::writeFile(file, *c.bytes);
    EXPECT_EQ(benchAccelerator(file), c.accelerator) << c.bytes.value_or("(no file)");
  }
}

TEST(BenchAccelerator, IsAdoptedOnlyWhenTheStartEnvironmentHasNoAccelerator) {
  test::TempDir dir;
  const fs::path gpu = dir / "gpu.json";
  const fs::path cpu = dir / "cpu.json";
  test::writeFile(gpu, R"({"use": "gpu"})");
  test::writeFile(cpu, R"({"use": "cpu"})");

  {
    test::ScopedEnv unset("QUORVIN_ACCEL", nullptr);
    // Adoption shows in two places: the returned text and the variable of the process, which
    // getenv reads back below.
    EXPECT_EQ(adoptBenchAccelerator({}, gpu), "gpu");
    ASSERT_NE(std::getenv("QUORVIN_ACCEL"), nullptr);
    EXPECT_STREQ(std::getenv("QUORVIN_ACCEL"), "gpu");
  }
  {
    test::ScopedEnv unset("QUORVIN_ACCEL", nullptr);
    // For "cpu" the variable stays unset; it is not set to "cpu".
    EXPECT_EQ(adoptBenchAccelerator({}, cpu), std::nullopt);
    EXPECT_EQ(std::getenv("QUORVIN_ACCEL"), nullptr);
  }
  {
    // Set, even to the empty text: the file is not read.
    test::ScopedEnv empty("QUORVIN_ACCEL", "");
    EXPECT_EQ(adoptBenchAccelerator({{"QUORVIN_ACCEL", ""}}, gpu), std::nullopt);
    EXPECT_STREQ(std::getenv("QUORVIN_ACCEL"), "");
  }
  {
    test::ScopedEnv set("QUORVIN_ACCEL", "all");
    // The file says "gpu", so an untouched "all" shows that an existing setting wins over the
    // stored one.
    EXPECT_EQ(adoptBenchAccelerator({{"QUORVIN_ACCEL", "all"}}, gpu), std::nullopt);
    EXPECT_STREQ(std::getenv("QUORVIN_ACCEL"), "all");
  }
}

// A missing model takes precedence over the error: "boom" does not appear in the first two lines.
// The error text is used once all three entries exist.
TEST(EngineFailureLine, NamesTheMissingModelsElseTheError) {
  test::TempDir dir;
  // Builds a models folder with just the named entries and returns its path, which the expected
  // lines repeat. One letter of content is enough, since the folder named "all" counts as
  // complete.
  auto models = [&](const std::string& name, const std::vector<std::string>& present) {
    fs::path root = dir / name;
    fs::create_directories(root);
    for (const std::string& file : present) {
      // The tokenizer is a folder, while the two models are plain files.
      if (file == "siglip2_tokenizer") {
        fs::create_directories(root / file);
      } else {
        test::writeFile(root / file, "x");
      }
    }
    return root;
  };
  fs::path none = models("none", {});
  fs::path noText = models("noText", {"siglip2_image.onnx", "siglip2_tokenizer"});
  fs::path all = models("all", {"siglip2_image.onnx", "siglip2_text_q.onnx", "siglip2_tokenizer"});

  // With nothing present, the names come in a fixed order, image model, text model, tokenizer,
  // joined by a comma and a space.
  EXPECT_EQ(engineFailureLine(none, "boom"),
            "model belum lengkap di " + none.string() +
                " — hilang: siglip2_image.onnx, siglip2_text_q.onnx, siglip2_tokenizer");
  EXPECT_EQ(engineFailureLine(noText, "boom"),
            "model belum lengkap di " + noText.string() + " — hilang: siglip2_text_q.onnx");
  EXPECT_EQ(engineFailureLine(all, "open: disk I/O error"), "engine gagal start: open: disk I/O error");
}

}  // namespace
}  // namespace quorvin
