// The trash check on real trash folders laid out as the desktop lays them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "indexer/Trash.h"
#include "indexer/VolumeInfo.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// A home volume with its data folder, and another disk.
struct Volumes {
  test::TempDir dir;
  TrashIndex::Places places{dir / "home/.local/share", dir / "home", 1000};
  fs::path homeTrash = dir / "home/.local/share/Trash/files";
  fs::path disk = dir / "disk";
  fs::path sharedTrash = disk / ".Trash/1000/files";
  fs::path ownTrash = disk / ".Trash-1000/files";

  // A shared trash folder as the desktop makes it: sticky, for every user.
  void makeSharedTrash(mode_t mode = 01777) {
    fs::create_directories(sharedTrash);
    ASSERT_EQ(::chmod((disk / ".Trash").c_str(), mode), 0);
  }
  std::optional<bool> holds(const fs::path& mount, const std::string& name, int64_t size) const {
    return TrashIndex::holds(mount.string(), name, size, places);
  }
};

TEST(TrashIndex, ChoosesTheTrashFoldersOfTheVolume) {
  Volumes v;
  using Paths = std::vector<fs::path>;
  EXPECT_EQ(TrashIndex::directories(v.places.homeMount.string(), v.places), Paths{v.homeTrash});
  EXPECT_EQ(TrashIndex::directories(v.places.homeMount.string() + "/", v.places), Paths{v.homeTrash});
  // Without a shared trash folder only the user's own one.
  EXPECT_EQ(TrashIndex::directories(v.disk.string(), v.places), Paths{v.ownTrash});
  v.makeSharedTrash();
  EXPECT_EQ(TrashIndex::directories(v.disk.string(), v.places), (Paths{v.sharedTrash, v.ownTrash}));
  // A folder inside the home volume is another mount, not the home's.
  EXPECT_EQ(TrashIndex::directories((v.dir / "home/sub").string(), v.places),
            Paths{v.dir / "home/sub/.Trash-1000/files"});

  // The root volume holding the home: the home trash, never one at the root.
  TrashIndex::Places onRoot{v.places.dataHome, "/", 1000};
  EXPECT_EQ(TrashIndex::directories("/", onRoot), Paths{v.homeTrash});
}

TEST(TrashIndex, AnswersByNameAndSize) {
  Volumes v;
  test::writeFile(v.homeTrash / "a.jpg", std::string(1000, 'a'));
  test::writeFile(v.homeTrash / "a.2.jpg", std::string(1000, 'a'));
  test::writeFile(v.ownTrash / "b.mov", std::string(10, 'b'));
  fs::create_symlink("a.jpg", v.homeTrash / "link.jpg");
  test::writeFile(v.dir / "other/.Trash-1000", "not a folder");
  struct Case {
    const char* name;
    fs::path mount;
    std::string file;
    int64_t size;
    std::optional<bool> answer;
  } cases[] = {
      {"present", v.places.homeMount, "a.jpg", 1000, true},
      {"another size", v.places.homeMount, "a.jpg", 999, std::nullopt},
      {"absent", v.places.homeMount, "c.jpg", 1000, false},
      {"stored under another name", v.places.homeMount, "a (2).jpg", 1000, false},
      {"on another volume", v.disk, "b.mov", 10, true},
      {"only in another volume's trash", v.disk, "a.jpg", 1000, false},
      {"a volume without any trash", v.dir / "bare", "a.jpg", 1000, false},
      {"a link measured itself", v.places.homeMount, "link.jpg", 5, true},
      {"a link not measured by its target", v.places.homeMount, "link.jpg", 1000, std::nullopt},
      {"a trash that cannot be looked into", v.dir / "other", "a.jpg", 1000, std::nullopt},
      {"no name", v.places.homeMount, "", 0, std::nullopt},
      {"a parent", v.places.homeMount, "..", 4096, std::nullopt},
      {"a path", v.places.homeMount, "../files/a.jpg", 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(v.holds(c.mount, c.file, c.size), c.answer) << c.name;
}

TEST(TrashIndex, LooksIntoBothTrashFoldersOfADisk) {
  Volumes v;
  v.makeSharedTrash();
  test::writeFile(v.sharedTrash / "a.jpg", "shared");
  test::writeFile(v.ownTrash / "a.jpg", "own copy");
  test::writeFile(v.ownTrash / "b.jpg", "b");
  EXPECT_EQ(v.holds(v.disk, "a.jpg", 6), true);
  EXPECT_EQ(v.holds(v.disk, "a.jpg", 8), true);
  EXPECT_EQ(v.holds(v.disk, "a.jpg", 7), std::nullopt);
  EXPECT_EQ(v.holds(v.disk, "b.jpg", 1), true);
  EXPECT_EQ(v.holds(v.disk, "c.jpg", 1), false);
}

TEST(TrashIndex, IgnoresASharedTrashAnyoneCouldFill) {
  struct Case {
    const char* name;
    std::function<void(Volumes&)> make;
  } cases[] = {
      {"not sticky", [](Volumes& v) { v.makeSharedTrash(0777); }},
      {"a link to a sticky folder",
       [](Volumes& v) {
         fs::create_directories(v.dir / "elsewhere/1000/files");
         ::chmod((v.dir / "elsewhere").c_str(), 01777);
         fs::create_directories(v.disk);
         fs::create_directory_symlink(v.dir / "elsewhere", v.disk / ".Trash");
       }},
  };
  for (const auto& c : cases) {
    Volumes v;
    c.make(v);
    test::writeFile(v.disk / ".Trash/1000/files/a.jpg", "a");
    EXPECT_EQ(v.holds(v.disk, "a.jpg", 1), false) << c.name;
  }
}

TEST(TrashIndex, FindsTheUsersDataFolder) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().c_str());
  {
    test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    auto places = TrashIndex::Places::current();
    EXPECT_EQ(places.dataHome, dir / "data");
    EXPECT_EQ(places.uid, ::getuid());
    auto volume = VolumeInfo::forPath(dir.path());
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(places.homeMount, volume->mountPath());
  }
  for (const char* value : {"relative/data", "", static_cast<const char*>(nullptr)}) {
    test::ScopedEnv data("XDG_DATA_HOME", value);
    EXPECT_EQ(TrashIndex::Places::current().dataHome, dir / ".local/share") << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace quorvin
