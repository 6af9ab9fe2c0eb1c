// The reader processes, as the agent's readers of untrusted files use them:
// real readers started from the built executable, made to crash, hang or
// try a refused system call by their test hooks, or killed from outside.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ImageDecoder.h"
#include "platform/PhotoMetadata.h"
#include "platform/ReaderPool.h"
#include "platform/UnreadableFile.h"
#include "platform/VideoReader.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set before the first reader starts: every reader of this executable honours the hooks.
[[maybe_unused]] const int kHooksOn = ::setenv("QUORVIN_READER_TEST_HOOKS", "1", 1);

std::string marker(const std::string& what) { return "quorvin-reader-test:" + what + "\n"; }

// The readers this process started that are at work (not idle in the pool).
std::vector<pid_t> busyReaders() {
  const std::vector<pid_t> idle = ReaderPool::shared().idlePids();
  std::vector<pid_t> busy;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    if (!(stat >> pid >> comm >> state >> parent) || parent != ::getpid() || comm != "(quorvin-reader)") continue;
    const pid_t child = std::stoi(pid);
    if (std::find(idle.begin(), idle.end(), child) == idle.end()) busy.push_back(child);
  }
  return busy;
}

class ReaderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ReaderPool::shared().deadlines();
    test::writeRedBlueHalves(good_);
  }
  void TearDown() override { ReaderPool::shared().setDeadlines(saved_); }

  // The good picture still decodes: its reader (a new one when the last died) works.
  void expectGoodFileDecodes() {
    const std::optional<Image> image = decodeImage(good_, 100);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 100);
    EXPECT_EQ(image->height, 50);
    EXPECT_GT(image->pixel(10, 25)[0], 200) << "red on the left";
    EXPECT_GT(image->pixel(90, 25)[2], 200) << "blue on the right";
  }

  test::TempDir dir;
  fs::path good_ = dir / "good.png";

 private:
  ReaderPool::Deadlines saved_;
};

TEST_F(ReaderPoolTest, AReaderThatCrashesHangsOrIsRefusedCostsOnlyItsFile) {
  // Short enough for the hanging reader, long enough for a picture under the sanitizers.
  ReaderPool::shared().setDeadlines({.picture = 3s, .perMiB = 1s, .videoGrace = 3s});
  struct Case {
    const char* hook;
    const char* cause;
  };
  const Case cases[] = {
      {"crash", "killed by signal 11"},
      {"syscall", "refused system call"},
      {"hang", "deadline passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    const fs::path bad = dir / (std::string(c.hook) + ".jpg");
    test::writeFile(bad, marker(c.hook));
    const auto started = std::chrono::steady_clock::now();
    try {
      decodeImage(bad, 100);
      ADD_FAILURE() << "no error";
    } catch (const UnreadableFileError& e) {
      EXPECT_EQ(e.file(), bad);
      EXPECT_EQ(e.cause(), c.cause);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(busyReaders().empty()) << "the reader is gone, not left running";
    expectGoodFileDecodes();
    // Every other reader of a file meets the same end.
    EXPECT_THROW(imageSize(bad), UnreadableFileError);
    EXPECT_THROW(readPhotoMetadata(bad), UnreadableFileError);
    EXPECT_TRUE(imageSize(good_));
  }
}

TEST_F(ReaderPoolTest, AReaderKilledInTheMiddleOfAFileCostsOnlyThatFile) {
  const fs::path bad = dir / "slow.png";
  test::writeFile(bad, marker("hang"));
  expectGoodFileDecodes();  // a reader ready and idle: the one found at work below has the file
  std::future<std::string> cause = std::async(std::launch::async, [&] {
    try {
      decodeImage(bad, 100);
      return std::string("no error");
    } catch (const UnreadableFileError& e) {
      return e.cause();
    }
  });
  std::vector<pid_t> busy;
  for (int i = 0; i < 400 && busy.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    busy = busyReaders();
  }
  ASSERT_EQ(busy.size(), 1u);
  ASSERT_EQ(::kill(busy.front(), SIGKILL), 0);
  ASSERT_TRUE(test::arrives(cause, 20s));
  EXPECT_EQ(cause.get(), "killed by signal 9");
  expectGoodFileDecodes();
}

TEST_F(ReaderPoolTest, AReaderThatDiedWhileIdleCostsNoFile) {
  expectGoodFileDecodes();
  const std::vector<pid_t> idle = ReaderPool::shared().idlePids();
  ASSERT_FALSE(idle.empty());
  for (pid_t pid : idle) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Dead before the next file comes: ended, though not yet collected.
  for (pid_t pid : idle) {
    siginfo_t info{};
    for (int i = 0; i < 500; ++i) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  expectGoodFileDecodes();
}

TEST_F(ReaderPoolTest, UploadsAndVideosThatKillTheirReaderSayWhat) {
  const std::string crash = marker("crash");
  try {
    decodeImage(std::span(reinterpret_cast<const uint8_t*>(crash.data()), crash.size()), 100);
    ADD_FAILURE() << "no error";
  } catch (const UnreadableFileError& e) {
    EXPECT_TRUE(e.file().empty()) << "bytes of a request have no file";
    EXPECT_EQ(e.cause(), "killed by signal 11");
  }
  const fs::path video = dir / "clip.mp4";
  test::writeFile(video, marker("syscall"));
  try {
    VideoReader::open(video);
    ADD_FAILURE() << "no error";
  } catch (const UnreadableFileError& e) {
    EXPECT_EQ(e.file(), video);
    EXPECT_EQ(e.cause(), "refused system call");
  }
  // A good video afterwards opens and gives its frames.
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=2", "-c:v", "libx264", video.string()});
  std::optional<VideoReader> reader = VideoReader::open(video);
  ASSERT_TRUE(reader);
  EXPECT_NEAR(reader->duration().value_or(0), 2, 0.3);
  const auto frames = reader->frames({0.5, 1.5}, 32, 0.5);
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(frames[0] && frames[1]);
  EXPECT_EQ(frames[1]->image.width, 32);
  EXPECT_EQ(frames[1]->image.height, 24);
  expectGoodFileDecodes();
}

TEST_F(ReaderPoolTest, ManyThreadsReadAtOnceAndOnlyTheBadFilesFail) {
  const fs::path bad = dir / "bad.png";
  test::writeFile(bad, marker("crash"));
  std::vector<std::future<int>> done;
  for (int t = 0; t < 6; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      int decoded = 0;
      for (int i = 0; i < 6; ++i) {
        if ((t + i) % 3 == 0) {
          EXPECT_THROW(decodeImage(bad, 64), UnreadableFileError);
          continue;
        }
        const std::optional<Image> image = decodeImage(good_, 40 + t);
        if (image && image->width == 40 + t && image->pixel(2, image->height / 2)[0] > 200) ++decoded;
      }
      return decoded;
    }));
  }
  int decoded = 0;
  for (auto& d : done) decoded += d.get();
  EXPECT_EQ(decoded, 24);
  EXPECT_LE(ReaderPool::shared().idlePids().size(), std::thread::hardware_concurrency() + 1);
}

TEST_F(ReaderPoolTest, FilesNoPictureLoaderTakesAreAbsentAndLeaveTheirReaderAtWork) {
  // Bytes of no known kind make the image library ask every loader it has,
  // blocked ones too, and those look for files of their own.
  std::string noise(64 * 1024, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"noise.heic", noise},
      {"noise.jpg", noise.substr(0, 3000)},
      {"words.png", "not a picture at all\n"},
      {"zeros.tif", std::string(4096, '\0')},
  };
  decodeImage(good_, 10);  // a reader idle in the pool
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    test::writeFile(file, c.bytes);
    auto idle = [] {
      std::vector<pid_t> pids = ReaderPool::shared().idlePids();
      std::sort(pids.begin(), pids.end());
      return pids;
    };
    const std::vector<pid_t> before = idle();
    EXPECT_FALSE(decodeImage(file, 100));
    EXPECT_FALSE(imageSize(file));
    EXPECT_EQ(idle(), before) << "the same reader took the file and is back";
  }
  expectGoodFileDecodes();
}

TEST(ReaderPool, TheTestMarkerIsAnOrdinaryFileWithoutTheHooks) {
  test::ScopedEnv off("QUORVIN_READER_TEST_HOOKS", nullptr);
  ReaderPool pool(1);
  ReaderPool::Lease reader = pool.acquire();
  const std::string crash = "quorvin-reader-test:crash\n";
  ReaderRequest request;
  request.op = ReaderOp::decodeBytes;
  const auto answer = reader->exchange(request, std::span(reinterpret_cast<const uint8_t*>(crash.data()), crash.size()),
                                       -1, std::chrono::steady_clock::now() + 60s, {});
  EXPECT_EQ(answer.status, ReaderStatus::absent);
  EXPECT_TRUE(reader->usable());
}

}  // namespace
}  // namespace quorvin
