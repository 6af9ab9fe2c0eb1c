// The indexer's settings, flags, exclusions and progress record.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "platform/LockGroup.h"
#include "platform/PlainText.h"
#include "support/IndexerAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

namespace {

namespace fs = std::filesystem;
using Access = IndexerTestAccess;
using Settings = Indexer::Settings;

// The lambda plays the part of the process environment. A name missing from the map comes back as
// nullopt and a name mapped to "" as an empty string, so a test can tell an unset variable from an
// empty one without touching the real environment.
Settings settingsOf(const std::map<std::string, std::string>& env) {
  return Settings::from([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Member order matters. The catalog opens its file inside dir and the indexer takes the catalog,
// so each needs the one above it; destruction runs the other way, and the fixture gives up the
// indexer and catalog before the folder.
struct IndexerFixture {
  test::TempDir dir;
  std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>(dir / "catalog.sqlite");
  std::shared_ptr<Indexer> indexer = Indexer::create(catalog, nullptr, nullptr);
};

// Text that is not wholly a number, or is out of range, gives the default rather than the nearest
// allowed value. The one clamp is for a large side: 9000000000 fits 64 bits but not an int and
// becomes 2147483647, while the twenty-digit value fits neither and falls back to 256.
TEST(IndexerState, ReadsSettingsAndRefusesOnlyUnusableOnes) {
  // The default depends on the machine running the test, so it is computed here instead of written
  // into the rows.
  const int64_t fallback = Indexer::Settings::defaultWorkers();
  // Each row states all three results, so it also shows that a bad value for one variable leaves
  // the other two settings at their defaults.
  struct Case {
    std::map<std::string, std::string> env;
    int64_t workers;
    int side;
    double quality;
  } cases[] = {
      {{}, fallback, 256, 0.75},
      {{{"QUORVIN_WORKERS", "16"}}, 16, 256, 0.75},
      {{{"QUORVIN_WORKERS", "1"}}, 1, 256, 0.75},
      {{{"QUORVIN_WORKERS", "letters"}}, fallback, 256, 0.75},
      {{{"QUORVIN_WORKERS", " 3"}}, fallback, 256, 0.75},
      {{{"QUORVIN_WORKERS", ""}}, fallback, 256, 0.75},
      // No worker permit at all cannot be used: the default takes its place.
      {{{"QUORVIN_WORKERS", "0"}}, fallback, 256, 0.75},
      {{{"QUORVIN_WORKERS", "-2"}}, fallback, 256, 0.75},
      // A set side is used unchanged; one that no picture can have is not.
      {{{"QUORVIN_THUMB_SIDE", "320"}}, fallback, 320, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "320px"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_SIDE", ""}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "0"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "-256"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "1"}}, fallback, 1, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "15"}}, fallback, 15, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "5000"}}, fallback, 5000, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "100000"}}, fallback, 100000, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "2147483647"}}, fallback, 2147483647, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "9000000000"}}, fallback, 2147483647, 0.75},
      {{{"QUORVIN_THUMB_SIDE", "99999999999999999999"}}, fallback, 256, 0.75},
      // A set quality is used unchanged from 0 to 1.
      {{{"QUORVIN_THUMB_Q", "0.5"}}, fallback, 256, 0.5},
      {{{"QUORVIN_THUMB_Q", " 0.5"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_Q", "0.5x"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_Q", ""}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_Q", "1"}}, fallback, 256, 1.0},
      {{{"QUORVIN_THUMB_Q", "0.01"}}, fallback, 256, 0.01},
      {{{"QUORVIN_THUMB_Q", "0.005"}}, fallback, 256, 0.005},
      {{{"QUORVIN_THUMB_Q", "0"}}, fallback, 256, 0.0},
      {{{"QUORVIN_THUMB_Q", "1.5"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_Q", "75"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_Q", "-0.5"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_Q", "nan"}}, fallback, 256, 0.75},
      {{{"QUORVIN_THUMB_Q", "inf"}}, fallback, 256, 0.75},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=\"" + v + "\" ";
    // Adds the row's variables to any failure message below; without it a failing row could not be
    // told from its neighbours.
    SCOPED_TRACE(label);
    Settings s = settingsOf(c.env);
    EXPECT_EQ(s.workers, c.workers);
    EXPECT_EQ(s.thumbSide, c.side);
    // An exact comparison on purpose: the parsed text must give the very double that the literal
    // in the row gives, with no rounding or clamping on the way.
    EXPECT_EQ(s.thumbQuality, c.quality);
  }

  // Presence alone switches a stage off, the empty value included.
  Settings on = settingsOf({});
  EXPECT_TRUE(on.stageOCR && on.stageEmbed && on.stageThumb && on.stageHash);
  // The "0" shows that the value is not read as a boolean: a stage set to "0" is off just as one
  // set to "" is.
  Settings off = settingsOf({{"QUORVIN_NO_HASH", ""}, {"QUORVIN_NO_OCR", "0"}});
  EXPECT_FALSE(off.stageHash);
  EXPECT_FALSE(off.stageOCR);
  EXPECT_TRUE(off.stageEmbed);
  EXPECT_TRUE(off.stageThumb);
  Settings rest = settingsOf({{"QUORVIN_NO_EMBED", "yes"}, {"QUORVIN_NO_THUMB", ""}});
  EXPECT_FALSE(rest.stageEmbed);
  EXPECT_FALSE(rest.stageThumb);
  EXPECT_TRUE(rest.stageHash);
}

TEST(IndexerState, BuildsFromTheEnvironmentWithoutStartingThreads) {
  ::setenv("QUORVIN_WORKERS", "5", 1);
  ::setenv("QUORVIN_THUMB_SIDE", "320", 1);
  ::setenv("QUORVIN_THUMB_Q", "0.5", 1);
  ::setenv("QUORVIN_NO_HASH", "", 1);
  // The indexer has to be built between the setenv and unsetenv calls. Clearing the variables
  // right after keeps them from later tests in the same process and proves that the checks below
  // read stored values.
  IndexerFixture f;
  ::unsetenv("QUORVIN_WORKERS");
  ::unsetenv("QUORVIN_THUMB_SIDE");
  ::unsetenv("QUORVIN_THUMB_Q");
  ::unsetenv("QUORVIN_NO_HASH");
  // Read once: a later change of the environment does not reach it.
  EXPECT_EQ(f.indexer->workers(), 5);
  EXPECT_EQ(Access::thumbSide(*f.indexer), 320);
  EXPECT_EQ(Access::thumbQuality(*f.indexer), 0.5);
  EXPECT_FALSE(Access::stageHash(*f.indexer));
  EXPECT_TRUE(Access::stageOCR(*f.indexer));
  // Building the indexer must leave its queue without a thread.
  EXPECT_EQ(Access::queueThreads(*f.indexer), 0);

  // With both optional arguments null there is no face or speech helper, yet the two flags differ:
  // face scanning reports enabled, speech reports disabled.
  EXPECT_FALSE(f.indexer->faces().has_value());
  EXPECT_TRUE(f.indexer->faceScanEnabled());
  EXPECT_EQ(f.indexer->speech(), nullptr);
  EXPECT_FALSE(f.indexer->speechEnabled());
  EXPECT_TRUE(f.indexer->indexAllFiles());
  EXPECT_FALSE(f.indexer->isScanning());
  EXPECT_EQ(f.indexer->progress(), Indexer::Progress{});

  // The setter raises 0 to 1, whereas a QUORVIN_WORKERS of "0" is replaced by the machine's
  // default.
  f.indexer->setWorkers(0);
  EXPECT_EQ(f.indexer->workers(), 1);
  f.indexer->setWorkers(12);
  EXPECT_EQ(f.indexer->workers(), 12);
  EXPECT_THROW(Indexer::create(nullptr, nullptr, nullptr), std::invalid_argument);
}

// The count follows the big cores on a hybrid machine and all usable cores otherwise, held between
// 2 and 8; a machine that cannot be read counts as 4.
TEST(IndexerState, DefaultWorkersFollowTheCores) {
  test::TempDir dir;
  // Writes a small imitation of the sysfs tree under the test folder and returns its root, so core
  // counts can be chosen freely. Calling it twice with the same name just rewrites the same files.
  auto machine = [&](const std::string& name, int cpus, bool hybrid, int bigCPUs) {
    fs::path root = dir / name;
    fs::create_directories(root);
    // Every CPU gets its own core_id in package 0, so no two share a core and the number of cores
    // equals cpus.
    for (int cpu = 0; cpu < cpus; ++cpu) {
      fs::path topology = root / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
      test::writeFile(topology / "physical_package_id", "0\n");
      test::writeFile(topology / "core_id", std::to_string(cpu) + "\n");
    }
    // The list uses the kernel's inclusive range form: 10 big CPUs are written as "0-9", a single
    // one as "0-0".
    if (hybrid) test::writeFile(root / "devices/cpu_core/cpus", "0-" + std::to_string(bigCPUs - 1) + "\n");
    return root;
  };
  // Ten big cores are cut to the upper bound of 8; the other six CPUs do not count.
  EXPECT_EQ(Indexer::Settings::defaultWorkers(machine("ten-big", 16, true, 10), std::nullopt), 8);
  EXPECT_EQ(Indexer::Settings::defaultWorkers(machine("three-big", 12, true, 3), std::nullopt), 3);
  // One big core is raised to the lower bound of 2, although twelve CPUs exist.
  EXPECT_EQ(Indexer::Settings::defaultWorkers(machine("one-big", 12, true, 1), std::nullopt), 2);
  EXPECT_EQ(Indexer::Settings::defaultWorkers(machine("six", 6, false, 0), std::nullopt), 6);
  // The set names the CPUs the process may use: of six cores only 0, 1 and 2 remain, which gives
  // 3.
  EXPECT_EQ(Indexer::Settings::defaultWorkers(machine("six", 6, false, 0), std::set<int>{0, 1, 2}), 3);
  EXPECT_EQ(Indexer::Settings::defaultWorkers(machine("single", 1, false, 0), std::nullopt), 2);
  EXPECT_EQ(Indexer::Settings::defaultWorkers(dir / "nothing", std::nullopt), 4);
  // Reads the real machine, so only the bounds can be checked.
  int64_t live = Indexer::Settings::defaultWorkers();
  EXPECT_GE(live, 2);
  EXPECT_LE(live, 8);
}

#if QUORVIN_CHECKS_ON
// No two of the indexer's locks are held together: a thread that takes any
// of them, the same one included, while it holds one stops the process.
TEST(IndexerStateDeathTest, TakingTwoOfItsLocksTogetherStopsTheProcess) {
  // In this style the child starts the test program afresh and runs this test up to the death
  // statement, instead of continuing from a fork of a process that may have threads. The child
  // therefore builds a fixture and folder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IndexerFixture f;
  const std::vector<GroupMutex*> locks = Access::locks(*f.indexer);
  // Goes through every ordered pair, so both orders of two locks are tried as well as a lock with
  // itself.
  for (GroupMutex* first : locks) {
    for (GroupMutex* second : locks) {
      EXPECT_DEATH(
          {
            // Run only in the child, which dies before its fixture's folder would go.
            std::error_code ignored;
            std::filesystem::remove_all(f.dir.path(), ignored);
            GroupMutexLock held(*first);
            GroupMutexLock another(*second);
          },
          "check failed: Indexer: no two of its locks held together");
    }
  }
  // The counterpart: taking the locks one after another is allowed, since held is released at the
  // end of each turn.
  for (GroupMutex* lock : locks) {
    GroupMutexLock held(*lock);
  }
}
#endif

TEST(IndexerState, ExcludedPathsAreNormalisedOnEveryChange) {
  IndexerFixture f;
  EXPECT_EQ(f.indexer->excludedPaths(),
            (std::vector<std::string>{"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/usr", "/bin", "/sbin",
                                      "/lib", "/lib64", "/etc", "/var"}));
  // Replaces the whole list, defaults included. One pass removes a single trailing slash, so
  // "/tmp//" becomes "/tmp/", and "/" stays as it is because nothing would be left of it.
  f.indexer->setExcludedPaths({"/Volumes/Photos/", "/", "/tmp//"});
  EXPECT_EQ(f.indexer->excludedPaths(), (std::vector<std::string>{"/Volumes/Photos", "/", "/tmp/"}));
  f.indexer->appendExcludedPath("/home/u/Private/");
  EXPECT_EQ(f.indexer->excludedPaths().back(), "/home/u/Private");
  // Each change normalises the whole list once more.
  EXPECT_EQ(f.indexer->excludedPaths()[2], "/tmp");
}

// An entry covers itself and what lies below it, compared by whole path components, so "/usr" does
// not cover "/usrlocal". Dot-dot parts are resolved first: "/home/u/Private/../Public/a.jpg" is
// judged as "/home/u/Public/a.jpg". /run/media is exempt from the "/run" entry, but "/run/mediax"
// is not.
TEST(IndexerState, MatchesExcludedPaths) {
  IndexerFixture f;
  f.indexer->appendExcludedPath("/home/u/Private");
  f.indexer->appendExcludedPath("/");
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"/usr", true},
      {"/usr/share/pixmaps/a.png", true},
      {"/usrlocal/a.png", false},
      {"/proc/1/root", true},
      {"/run/user/1000/a.jpg", true},
      {"/run", true},
      {"/run/media/u/CAM/a.jpg", false},
      {"/run/media", false},
      {"/run/mediax/a.jpg", true},
      {"/home/u/Private", true},
      {"/home/u/Private/", true},
      {"/home/u/Private/x/../y.jpg", true},
      {"/home/u/Privately/a.jpg", false},
      {"/home/u/Private/../Public/a.jpg", false},
      {"/home/u/a.jpg", false},
      // The entry "/" covers only "/" itself.
      {"/", true},
      {"/media/u/CAM/a.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Access::matchesExcludedPaths(*f.indexer, c.path), c.excluded) << c.path;
  // A user's exclusion below /run/media holds.
  f.indexer->appendExcludedPath("/run/media/u/CAM/private");
  // The exemption lifts only the "/run" entry; a more specific entry below it still applies, and
  // its neighbours on the same volume stay included.
  EXPECT_TRUE(Access::matchesExcludedPaths(*f.indexer, "/run/media/u/CAM/private/a.jpg"));
  EXPECT_FALSE(Access::matchesExcludedPaths(*f.indexer, "/run/media/u/CAM/a.jpg"));
}

// The estimate is the remaining files times the time per file: (100 - 40) * 120 ms = 7.2 s. There
// is none when nothing remains, when done exceeds total, or when the time per file is zero or
// negative.
TEST(IndexerState, EtaSeconds) {
  struct Case {
    double msPerFile;
    int64_t total, done;
    std::optional<double> eta;
  } cases[] = {
      {120, 100, 40, 7.2},           {120, 100, 100, std::nullopt}, {0, 100, 40, std::nullopt},
      {120, 100, 101, std::nullopt}, {-5, 100, 40, std::nullopt},   {1000, 1, 0, 1.0},
  };
  for (const auto& c : cases) {
    Indexer::Progress p;
    p.msPerFile = c.msPerFile;
    p.total = c.total;
    p.done = c.done;
    // Has to be an ASSERT: it ends the test on a mismatch, so the dereference below never meets an
    // empty optional.
    ASSERT_EQ(p.etaSeconds().has_value(), c.eta.has_value()) << c.msPerFile << " " << c.done;
    if (c.eta) {
      EXPECT_DOUBLE_EQ(*p.etaSeconds(), *c.eta);
    }
  }
}

TEST(IndexerState, ReportsOnlyChangesOfTheProgress) {
  IndexerFixture f;
  std::vector<Indexer::Progress> told;
  std::thread::id caller = std::this_thread::get_id();
  bool sameThread = true;
  // The callback runs on the updating thread before updateProgress returns, which is why told and
  // sameThread need no lock and can be checked straight after each update.
  f.indexer->setOnProgress([&](const Indexer::Progress& p) {
    told.push_back(p);
    sameThread = sameThread && std::this_thread::get_id() == caller;
    // The lock is free again: the callback may read the record.
    EXPECT_EQ(f.indexer->progress(), p);
  });
  auto update = [&](const std::function<void(Indexer::Progress&)>& change) {
    Access::updateProgress(*f.indexer, change);
  };
  update([](Indexer::Progress& p) {
    p.scanning = true;
    p.currentVolume = "CAM";
  });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].scanning);
  EXPECT_EQ(told[0].currentVolume, "CAM");
  // The values already stored: nothing to tell.
  update([](Indexer::Progress& p) {
    p.scanning = true;
    p.done = 0;
  });
  EXPECT_EQ(told.size(), 1u);
  update([](Indexer::Progress& p) { p.lastError = "a.jpg: unreadable"; });
  // Builds an equal string in new storage: the comparison is by content, so this second update is
  // not reported and the count stays at 2.
  update([](Indexer::Progress& p) { p.lastError = std::string("a.jpg: ") + "unreadable"; });
  EXPECT_EQ(told.size(), 2u);
  update([](Indexer::Progress& p) { p.msPerFile = 100; });
  // No tolerance applies to the speed. A difference of 0.000001 is a change, so these two updates
  // bring the count from 2 to 4.
  update([](Indexer::Progress& p) { p.msPerFile = 100.000001; });
  EXPECT_EQ(told.size(), 4u);
  update([](Indexer::Progress& p) { p.currentVolume.reset(); });
  EXPECT_EQ(told.size(), 5u);
  EXPECT_EQ(told.back().currentVolume, std::nullopt);
  EXPECT_TRUE(sameThread);

  // Without a callback the record still changes.
  f.indexer->setOnProgress(nullptr);
  update([](Indexer::Progress& p) { p.total = 9; });
  EXPECT_EQ(f.indexer->progress().total, 9);
}

// Eight threads mix progress updates with flag, list and worker calls. A lost update would show as
// a total below the exact products checked at the end.
TEST(IndexerState, ConcurrentUpdatesLoseNothing) {
  IndexerFixture f;
  // Atomic because the callback runs on whichever of the eight threads made the update.
  std::atomic<int> calls{0};
  f.indexer->setOnProgress([&](const Indexer::Progress&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        Access::updateProgress(*f.indexer, [](Indexer::Progress& p) { ++p.done; });
        f.indexer->setFaceScanEnabled(i % 2 == 0);
        // True for 50 of the 500 rounds, so the eight threads append 400 entries together.
        if (i % 10 == 0) {
          f.indexer->appendExcludedPath("/x/");
          (void)f.indexer->excludedPaths();
        }
        (void)f.indexer->workers();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.indexer->progress().done, 4000);
  // Each increment changes the record, so there is exactly one call per update: 8 * 500 = 4000.
  EXPECT_EQ(calls, 4000);
  // The 13 default entries plus 400 appended ones: equal paths are kept, not merged.
  EXPECT_EQ(f.indexer->excludedPaths().size(), 13u + 400u);
}

// cancelScan sets the cancel flag while a scan is marked as running and clears it while idle, so a
// cancel given between scans does not carry over into the next one. setRunning takes the place of
// a real scan here.
TEST(IndexerState, CancelScanFollowsTheRunningFlag) {
  IndexerFixture f;
  f.indexer->cancelScan();
  EXPECT_FALSE(Access::cancelled(*f.indexer));
  Access::setRunning(*f.indexer, true);
  EXPECT_TRUE(f.indexer->isScanning());
  f.indexer->cancelScan();
  EXPECT_TRUE(Access::cancelled(*f.indexer));
  // Still set after the scan, until cancelScan runs while idle.
  Access::setRunning(*f.indexer, false);
  EXPECT_TRUE(Access::cancelled(*f.indexer));
  f.indexer->cancelScan();
  EXPECT_FALSE(Access::cancelled(*f.indexer));
}

TEST(IndexerState, CatalogChangeCallback) {
  IndexerFixture f;
  Access::notifyCatalogChanged(*f.indexer);  // none installed: nothing happens
  int changes = 0;
  // Each notification gives its own call, made before notifyCatalogChanged returns, so a plain int
  // is enough and two notifications count as 2.
  f.indexer->setOnCatalogChanged([&] { ++changes; });
  Access::notifyCatalogChanged(*f.indexer);
  Access::notifyCatalogChanged(*f.indexer);
  EXPECT_EQ(changes, 2);
}

TEST(IndexerState, QueuesRunWorkAndMayOutliveTheLastOwner) {
  test::TempDir dir;
  auto catalog = std::make_shared<Catalog>(dir / "catalog.sqlite");
  auto indexer = Indexer::create(catalog, nullptr, nullptr);
  // Observes the indexer's lifetime without extending it; the last check relies on this.
  std::weak_ptr<Indexer> watch = indexer;
  std::promise<std::string> serialName;
  Access::queue(*indexer).post([&] {
    // Linux limits a thread name to 15 characters and a terminator, and "quorvin.indexer" is
    // exactly 15; a longer name would not fit.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    serialName.set_value(name);
  });
  std::future<std::string> named = serialName.get_future();
  ASSERT_TRUE(test::arrives(named));
  EXPECT_EQ(named.get(), "quorvin.indexer");
  // A queued drain holds the indexer; a pool job holds it weakly. When the
  // owner lets go while the queue's task runs, the task ends it cleanly.
  std::promise<void> jobsDone, released;
  Access::pool(*indexer).post([weak = std::weak_ptr<Indexer>(indexer), &jobsDone] {
    if (auto self = weak.lock()) jobsDone.set_value();
  });
  // Waits for the pool job before the owner lets go. Were the indexer gone first, lock() would
  // fail and the promise would never be set.
  ASSERT_TRUE(test::arrives(jobsDone.get_future()));
  // The task owns a strong reference and drops it itself; mutable is what allows the reset. If the
  // test's own reference has gone by then, the indexer can end on its own queue's thread, so the
  // destructor must cope with that. Afterwards the task touches only released, which belongs to
  // the test.
  Access::queue(*indexer).post([self = indexer, &released]() mutable {
    self.reset();
    released.set_value();
  });
  indexer.reset();
  ASSERT_TRUE(test::arrives(released.get_future()));
  // Polls because the last reference may still be on its way out on another thread: the pool job,
  // for one, sets its promise while it holds self.
  EXPECT_TRUE(test::waitUntil([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace quorvin
