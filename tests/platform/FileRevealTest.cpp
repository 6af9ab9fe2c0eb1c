// Revealing a file with stand-ins for dbus-send and xdg-open that record
// their argument vectors: the bus call first, the folder as the fall-back,
// and a reveal that never waits for its programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileReveal.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log a stand-in writes: one line per run, each argument closed by "|".
std::string runLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& a : arguments) line += a + "|";
  return line + "\n";
}

std::string logOf(const fs::path& log) { return fs::exists(log) ? test::readFile(log) : std::string(); }

TEST(FileReveal, FileURIsEncodeEverythingButPlainPathCharacters) {
  EXPECT_EQ(FileReveal::fileURI("/home/u/Photos/IMG_0001.JPG"), "file:///home/u/Photos/IMG_0001.JPG");
  // A "," would split dbus-send's array into two items; a ";" or a space is
  // no shell syntax here, but encoded all the same.
  EXPECT_EQ(FileReveal::fileURI("/media/u/My Disk/a,b;c'd\xc3\xa9~.jpg"),
            "file:///media/u/My%20Disk/a%2Cb%3Bc%27d%C3%A9~.jpg");
  EXPECT_EQ(FileReveal::fileURI("/a/./b/../c.jpg"), "file:///a/c.jpg");
}

TEST(FileReveal, AsksTheFileManagerAndFallsBackToTheFolder) {
  const fs::path file = "/media/u/CAM/DCIM/a,b.jpg";
  struct Case {
    const char* name;
    bool withBus;
    std::string busThen;  // what the stand-in dbus-send does after logging
    bool withOpener;
    std::string openerThen;
    FileReveal::Outcome outcome;
    bool busRan, openerRan;
  };
  for (const Case& c : std::vector<Case>{
           {"file manager answers", true, "exit 0", true, "exit 0", FileReveal::Outcome::fileManager, true, false},
           {"no file manager on the bus", true, "exit 1", true, "exit 0", FileReveal::Outcome::folder, true, true},
           {"bus call hangs", true, "exec sleep 30", true, "exit 0", FileReveal::Outcome::folder, true, true},
           {"no dbus-send", false, "", true, "exit 0", FileReveal::Outcome::folder, false, true},
           {"opener fails too", true, "exit 1", true, "exit 4", FileReveal::Outcome::nothing, true, true},
           {"no tool at all", false, "", false, "", FileReveal::Outcome::nothing, false, false},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FileReveal::Tools tools;
    tools.timeout = 500ms;
    if (c.withBus) {
      tools.busSend = dir / "dbus-send";
      test::writeRecordingTool(*tools.busSend, dir / "bus.log", c.busThen);
    }
    if (c.withOpener) {
      tools.opener = dir / "xdg-open";
      test::writeRecordingTool(*tools.opener, dir / "open.log", c.openerThen);
    }
    EXPECT_EQ(FileReveal::show(tools, file), c.outcome);
    const std::vector<std::string> call = {"--session",
                                           "--print-reply",
                                           "--reply-timeout=500",
                                           "--dest=org.freedesktop.FileManager1",
                                           "--type=method_call",
                                           "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "array:string:file:///media/u/CAM/DCIM/a%2Cb.jpg",
                                           "string:"};
    EXPECT_EQ(logOf(dir / "bus.log"), c.busRan ? runLine(call) : "");
    EXPECT_EQ(logOf(dir / "open.log"), c.openerRan ? runLine({"/media/u/CAM/DCIM"}) : "");
  }
}

TEST(FileReveal, RevealReturnsBeforeItsProgramsEnd) {
  test::TempDir dir;
  FileReveal::Tools tools;
  tools.busSend = dir / "dbus-send";
  // Holds until the test lets it go (or 20 s pass), then says it is done.
  test::writeRecordingTool(*tools.busSend, dir / "bus.log",
                           "i=0; while [ ! -e '" + (dir / "go").string() + "' ] && [ $i -lt 2000 ]; do sleep 0.01; " +
                               "i=$((i+1)); done; touch '" + (dir / "done").string() + "'");
  FileReveal reveal(tools);
  reveal.reveal("/media/u/CAM/x.jpg");
  // Back here while the bus call still waits for "go".
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dir / "bus.log"); }));
  EXPECT_FALSE(fs::exists(dir / "done"));
  test::writeFile(dir / "go", "");
  EXPECT_TRUE(test::waitUntil([&] { return fs::exists(dir / "done"); }));
}

TEST(FileReveal, FindsItsProgramsOnPath) {
  test::TempDir dir;
  test::writeRecordingTool(dir / "dbus-send", dir / "log", "exit 0");
  test::writeRecordingTool(dir / "xdg-open", dir / "log", "exit 0");
  {
    const std::string path = "relative:" + dir.path().string();
    test::ScopedEnv env("PATH", path.c_str());
    const FileReveal::Tools tools = FileReveal::Tools::fromEnvironment();
    EXPECT_EQ(tools.busSend, dir / "dbus-send");
    EXPECT_EQ(tools.opener, dir / "xdg-open");
  }
  test::ScopedEnv env("PATH", (dir / "none").string().c_str());
  EXPECT_FALSE(FileReveal::Tools::fromEnvironment().busSend);
  EXPECT_FALSE(FileReveal::Tools::fromEnvironment().opener);
}

}  // namespace
}  // namespace quorvin
