// Private folders and files under the loosest umask, and the tightening of
// a folder made before: only the entries named as ours, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Files.h"
#include "platform/PrivateFiles.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a stray one of those fails the comparison
// too.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
 public:
  // The umask belongs to the whole process, and umask() can only be read by setting it; the
  // returned old mask is kept for the destructor. Copying is forbidden because a copy would
  // restore the mask a second time.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

TEST(PrivateFiles, NewFoldersAndFilesAreTheOwnersAloneWhateverTheUmask) {
  test::TempDir dir;
  // The third mask also takes the owner's write bit: a mode of 0700 passed at creation would end
  // as 0500, and 0600 as 0400. The exact modes below therefore cannot come from the creation mode
  // alone.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    const fs::path top = dir / ("parent-" + std::to_string(mask));
    const fs::path folder = top / "data";
    // Neither the parent nor the folder exists yet, and the trailing slash gives the path an empty
    // last name; the folder must still be made with its mode.
    makePrivateFolder(folder.string() + "/");
    EXPECT_EQ(modeOf(folder), 0700u);
    makePrivateFolder(folder);  // already there: fine
    ASSERT_TRUE(fs::is_directory(top));

    EXPECT_TRUE(makePrivateFile(folder / "catalog.sqlite"));
    EXPECT_EQ(modeOf(folder / "catalog.sqlite"), 0600u);
    EXPECT_FALSE(makePrivateFile(folder / "catalog.sqlite")) << "an existing file is left alone";
    writeFileAtomically(folder / "settings.json", std::string_view("{}"));
    // The second write meets an existing file, and its replacement must be as private as the
    // first.
    writeFileAtomically(folder / "settings.json", std::string_view("{\"a\":1}"));
    EXPECT_EQ(modeOf(folder / "settings.json"), 0600u);
    if (mask & 0700) continue;  // a umask that takes the owner's bits narrows an appended file further
    appendWhole(folder / "feedback.jsonl", "{}\n");
    EXPECT_EQ(modeOf(folder / "feedback.jsonl"), 0600u);
  }
  test::writeFile(dir / "file", "x");
  // A regular file in the folder's place, or in its parent's, is an error and is not replaced.
  EXPECT_THROW(makePrivateFolder(dir / "file"), fs::filesystem_error);
  EXPECT_THROW(makePrivateFolder(dir / "file" / "below"), fs::filesystem_error);
}

// A folder of 0755 with files of 0644, as an earlier version left it.
TEST(PrivateFiles, TighteningTakesOtherBitsOffOurEntriesOnly) {
  test::TempDir dir;
  const fs::path folder = dir / "data";
  fs::create_directories(folder / "thumbs" / "deeper");
  test::writeFile(folder / "catalog.sqlite", "db");
  test::writeFile(folder / "thumbs" / "1.jpg", "jpeg");
  test::writeFile(folder / "thumbs" / "deeper" / "2.jpg", "jpeg");
  test::writeFile(folder / "users-notes.txt", "mine");
  test::writeFile(dir / "outside.txt", "elsewhere");
  fs::create_symlink(dir / "outside.txt", folder / "link.txt");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0666), 0);
  // The modes are set by chmod because those given at creation depend on the umask the test was
  // started with. The empty string stands for the folder itself.
  for (const char* path : {"", "/thumbs", "/thumbs/deeper"}) ::chmod((folder.string() + path).c_str(), 0755);
  for (const fs::path& file : {folder / "catalog.sqlite", folder / "thumbs" / "1.jpg",
                               folder / "thumbs" / "deeper" / "2.jpg", folder / "users-notes.txt", dir / "outside.txt"})
    ::chmod(file.c_str(), 0644);
  ::chmod((folder / "pipe").c_str(), 0666);
  // The owner's own bits stay as they are.
  ::chmod((folder / "thumbs" / "1.jpg").c_str(), 0444);

  // The link and the pipe pass this test by name, so what keeps them untouched below is their
  // kind.
  auto ours = [](std::string_view name) { return name != "users-notes.txt"; };
  // The six are the folder, thumbs, deeper, catalog.sqlite, 1.jpg and 2.jpg.
  EXPECT_EQ(tightenFolder(folder, ours), 6u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "thumbs"), 0700u);
  EXPECT_EQ(modeOf(folder / "thumbs" / "deeper"), 0700u);
  EXPECT_EQ(modeOf(folder / "catalog.sqlite"), 0600u);
  // 0444 loses the bits of group and others and becomes 0400; setting a fixed 0600 would hand the
  // owner a write bit that was not there.
  EXPECT_EQ(modeOf(folder / "thumbs" / "1.jpg"), 0400u);
  EXPECT_EQ(modeOf(folder / "thumbs" / "deeper" / "2.jpg"), 0600u);
  EXPECT_EQ(modeOf(folder / "users-notes.txt"), 0644u) << "not ours";
  EXPECT_EQ(modeOf(dir / "outside.txt"), 0644u) << "never through a link";
  EXPECT_EQ(modeOf(folder / "pipe"), 0666u) << "neither file nor folder";

  // The count is of entries changed, not visited, so a second pass gives 0. A missing folder also
  // gives 0 and does not throw.
  EXPECT_EQ(tightenFolder(folder, ours), 0u) << "nothing left to do";
  EXPECT_EQ(tightenFolder(dir / "missing", ours), 0u);
}

}  // namespace
}  // namespace quorvin
