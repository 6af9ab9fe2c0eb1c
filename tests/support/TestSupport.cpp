/*
 * Gives the tests polling, small file helpers, fixture programs run as child processes,
 * process-wide overrides undone on scope exit, and vector and thread checks. The picture writers
 * build an argument vector and hand it to mustRun, which runs it through runTool and turns a
 * non-zero status into a test failure. Failures surface in two ways: environment and setup
 * problems throw, while the gtest assertions mark the current test and let the caller go on. The
 * environment and descriptor 2 belong to the whole process, so overlapping overrides of them must
 * end in reverse order.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// POSIX leaves this declaration to the program. runTool passes it on, so a variable changed by
// ScopedEnv also reaches the tools started meanwhile.
extern char** environ;

namespace quorvin::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once, even with a zero limit,
  // and still counts if it came true during the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool touchUntil(const std::filesystem::path& file, const std::function<bool()>& condition,
                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Both times written again as they are: an attribute change (the
    // modification time alone would count as a write).
    struct stat st {};
    // While the file cannot be read, as before its disk is mounted, the round is skipped and
    // polling goes on.
    if (::stat(file.c_str(), &st) == 0) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// For the arguments "a" and "b c" the log gains the line "a|b c|". The log path stands inside
// single quotes in the script, so it must not contain one itself.
void writeRecordingTool(const std::filesystem::path& tool, const std::filesystem::path& log, const std::string& then) {
  // The line is appended in one write, so a reader never sees half of it.
  writeFile(tool, "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line$a|\"; done\nprintf '%s\\n' \"$line\" >> '" +
                      log.string() + "'\n" + then + "\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

int runTool(const std::vector<std::string>& argv) {
  // These pointers borrow the strings in argv, which outlive the call; the closing null marks the
  // end of the vector for the spawned program.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading from /dev/null gives a tool end of file at once instead of letting it wait for the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait, so only errors other than EINTR give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A tool that exits with 3 gives 3; one killed by a signal has no exit status and gives -1, like
  // one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, since setenv may invalidate the pointer from
  // getenv. An empty old_ means the variable was unset, which differs from set to an empty text.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

StderrCapture::StderrCapture() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  // Text still buffered belongs to the time before the capture, so it is flushed to the old target
  // before descriptor 2 is redirected.
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(::fileno(file_), 2);
}

StderrCapture::~StderrCapture() {
  // Without an earlier finish() the real standard error must still be put back before the file
  // closes.
  if (saved_ >= 0) finish();
  std::fclose(file_);
}

std::string StderrCapture::finish() {
  std::string text;
  // saved_ is -1 once the capture has ended, so a second call returns an empty text and leaves
  // descriptor 2 alone.
  if (saved_ < 0) return text;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
  // The writes through descriptor 2 moved the offset it shares with file_, so reading has to start
  // over from the beginning.
  std::rewind(file_);
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);
  return text;
}

std::filesystem::path modelsDir() {
  const char* dir = std::getenv("QUORVIN_TEST_MODELS");
  std::error_code ec;
  // The error_code overload makes a failed lookup count as a missing file, so the caller gets the
  // message below and not a filesystem_error.
  if (dir == nullptr || !std::filesystem::is_regular_file(std::filesystem::path(dir) / "siglip2_image.onnx", ec))
    throw std::runtime_error(
        "no test models: run the tests through ctest (fixture fixture_models) or scripts/make_test_models.py");
  return dir;
}

std::filesystem::path facePhoto() {
  const char* file = std::getenv("QUORVIN_TEST_FACE_PHOTO");
  std::error_code ec;
  if (file == nullptr || !std::filesystem::is_regular_file(file, ec))
    throw std::runtime_error("no face photo: run scripts/install.sh and the tests through ctest");
  return file;
}

void mustRun(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += a + " ";
  // ASSERT_EQ returns from this function only; a caller that must stop after a failed tool has to
  // check for the failure itself.
  ASSERT_EQ(runTool(argv), 0) << line;
}

void runFFmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  mustRun(argv);
}

void writeRedBlueHalves(const std::filesystem::path& file, const std::vector<std::string>& extra) {
  // +append joins the two squares left to right, 200 + 200 = 400 pixels wide. The extra arguments
  // follow it and so act on the joined picture.
  std::vector<std::string> argv = {kConvert, "-size", "200x200", "xc:red", "-size", "200x200", "xc:blue", "+append"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file.string());
  mustRun(argv);
}

void writeTaggedPicture(const std::filesystem::path& file, const std::vector<std::string>& tags) {
  mustRun({kConvert, "-size", "16x12", "xc:red", file.string()});
  if (!tags.empty()) {
    // -overwrite_original keeps exiftool from leaving a backup copy beside the picture.
    std::vector<std::string> argv = {"exiftool", "-q", "-q", "-overwrite_original"};
    argv.insert(argv.end(), tags.begin(), tags.end());
    argv.push_back(file.string());
    mustRun(argv);
  }
}

std::string pngDeclaring(uint32_t width, uint32_t height) {
  auto bigEndian = [](uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
  };
  // A PNG chunk is length, type, data and CRC-32. The length counts the data alone, so IHDR's 4 +
  // 4 + 5 bytes give 13, while the checksum covers type and data.
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string typed = type + data;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : typed) {
      crc ^= byte;
      // The subtraction turns the low bit into a mask of all ones or all zeros, so the polynomial
      // is applied only when that bit was set.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return bigEndian(static_cast<uint32_t>(data.size())) + typed + bigEndian(~crc);
  };
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // A zlib stream of one stored block of 300 zero bytes that never ends.
  const std::string pixels = std::string("\x78\x01\x00\x2c\x01\xd3\xfe", 7) + std::string(300, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", pixels) + chunk("IEND", "");
}

void setMtime(const std::filesystem::path& file, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  // The fraction becomes nanoseconds: 1.5 gives 1 second and 500000000 ns.
  times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[1].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

double mtimeOf(const std::filesystem::path& file) {
  struct stat st {};
  // EXPECT_EQ is used because ASSERT_EQ cannot return from a function with a value; after a failed
  // stat the zeroed struct yields 0.
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

double localTime(int year, int month, int day, int hour, int minute, int second) {
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  return static_cast<double>(std::mktime(&t));
}

void writeText(const std::filesystem::path& file, int width, int height, const std::vector<TextLine>& lines) {
  std::filesystem::create_directories(file.parent_path());
  std::vector<std::string> argv = {kConvert,   "-size", std::to_string(width) + "x" + std::to_string(height),
                                   "xc:white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                   "-fill",    "black"};
  for (const TextLine& line : lines) {
    // convert applies its arguments in order, so each point size must come before the text it is
    // for. A line at x 10 and y 40 gets the offset "+10+40".
    argv.insert(argv.end(), {"-pointsize", std::to_string(line.pointSize), "-annotate",
                             "+" + std::to_string(line.x) + "+" + std::to_string(line.y), line.text});
  }
  argv.push_back(file.string());
  mustRun(argv);
}

std::vector<float> unitLength(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  std::vector<float> out;
  // {3, 4} has the sum 25 and becomes {0.6, 0.8}. The division is done in double and rounded to
  // float once.
  for (double x : v) out.push_back(static_cast<float>(x / std::sqrt(sum)));
  return out;
}

double length(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  return std::sqrt(sum);
}

float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return std::numeric_limits<float>::infinity();
  float most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

int runConcurrently(int threads, int rounds, const std::function<bool(int, int)>& body,
                    const std::function<void()>& alongside) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread other([&] {
    while (!done) alongside();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        try {
          if (!body(t, r)) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after every worker has been joined, so alongside keeps running throughout their
  // rounds; joining the other thread first would wait forever.
  done = true;
  other.join();
  return failures;
}

std::vector<std::filesystem::path> brokenFilesBeside(const std::filesystem::path& catalogPath) {
  namespace fs = std::filesystem;
  // With the dot, "catalog.sqlite" matches "catalog.sqlite.broken" but not
  // "catalog.sqlite2.broken".
  const std::string lead = catalogPath.filename().string() + ".";
  std::vector<fs::path> found;
  std::error_code ec;
  // A folder that cannot be read sets ec, which ends the loop without throwing and returns what
  // was found so far.
  for (fs::directory_iterator it(catalogPath.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > lead.size() && name.rfind(lead, 0) == 0 && name.ends_with(".broken")) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace quorvin::test
