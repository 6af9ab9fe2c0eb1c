#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace quorvin::test {

// Polls the condition every 5 ms; false when it did not hold within the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Sets the file's times to what they are, again and again, until the
// condition holds: a change a folder watcher reports while the catalog sees
// the file unchanged. For a watcher that is about to watch its folder again
// (its disk was just mounted). False when the time passes first.
bool touchUntil(const std::filesystem::path& file, const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// True when the future is ready within the limit.
template <class T>
bool arrives(const std::future<T>& future, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return future.wait_for(limit) == std::future_status::ready;
}

// Writes bytes to a file, creating its folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Writes an executable stand-in for a program at `tool`: it appends its
// arguments to `log`, each closed by "|", one run per line, then runs the
// shell text `then` (its exit status is the stand-in's).
void writeRecordingTool(const std::filesystem::path& tool, const std::filesystem::path& log, const std::string& then);

// Runs a fixture tool (argument vector, no shell) and returns its exit status;
// its output goes to the test's standard error.
int runTool(const std::vector<std::string>& argv);
// runTool that fails the current test when the tool does not exit with 0.
void mustRun(const std::vector<std::string>& argv);

// Runs ffmpeg quietly with these arguments (after -y), failing the test when
// it does not exit with 0.
void runFFmpeg(const std::vector<std::string>& arguments);

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Stops collecting and returns the text.
  std::string finish();

 private:
  std::FILE* file_;
  int saved_ = -1;
};

// The folder of generated models and tokenizer (QUORVIN_TEST_MODELS, written
// by the CTest fixture "fixture_models"). Throws when it is not there.
std::filesystem::path modelsDir();

// The damaged catalogs kept beside the catalog file ("<name>.*.broken"), by
// name (the latest, "<name>.broken", sorts last).
std::vector<std::filesystem::path> brokenFilesBeside(const std::filesystem::path& catalogPath);

// The public-domain astronaut portrait (512 × 512, one frontal face) that
// scripts/install.sh fetched (QUORVIN_TEST_FACE_PHOTO). Throws when it is not there.
std::filesystem::path facePhoto();

// The time now, in seconds since 1970.
inline double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// n copies of a text.
inline std::string repeated(const std::string& text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

// ImageMagick's convert (the real one in /usr/bin, not another on PATH).
inline const char* kConvert = "/usr/bin/convert";

// Writes a 400 × 200 picture, left half red and right half blue, with
// convert's extra arguments (such as "-rotate" "-90") applied; fails the
// current test when convert fails.
void writeRedBlueHalves(const std::filesystem::path& file, const std::vector<std::string>& extra = {});

// Writes a 16 × 12 red picture (its format from the extension), then sets
// exiftool's tag arguments (such as "-EXIF:Make=Canon") on it when there are
// any; fails the current test when a tool fails.
void writeTaggedPicture(const std::filesystem::path& file, const std::vector<std::string>& tags);

// The bytes of a PNG of a few dozen bytes that declares width × height RGB
// pixels and holds a few hundred bytes of them: a damaged or hostile file.
std::string pngDeclaring(uint32_t width, uint32_t height);

// Sets the file's modification time, in seconds since 1970, leaving its
// access time; fails the current test when it cannot.
void setMtime(const std::filesystem::path& file, double seconds);
// The file's modification time, in seconds since 1970.
double mtimeOf(const std::filesystem::path& file);

// A date and time in the machine's time zone, in seconds since 1970.
double localTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

// One line of text, its left end at x and its baseline at y.
struct TextLine {
  std::string text;
  int pointSize;
  int x;
  int y;
};
// Writes a width × height picture of black DejaVu Sans lines on white,
// creating its folders; fails the current test when convert fails.
void writeText(const std::filesystem::path& file, int width, int height, const std::vector<TextLine>& lines);

// The vector divided by its Euclidean length, as floats.
std::vector<float> unitLength(const std::vector<double>& v);
// The Euclidean length, summed in double.
double length(const std::vector<float>& v);

// The largest absolute difference of two vectors; infinity when their
// lengths differ.
float maxDifference(const std::vector<float>& a, const std::vector<float>& b);

// Calls body(thread, round) `rounds` times on each of `threads` threads at
// once, while `alongside` is called over and over on one more thread until
// they are done. Returns how many calls of body returned false or threw.
int runConcurrently(int threads, int rounds, const std::function<bool(int thread, int round)>& body,
                    const std::function<void()>& alongside);

// An `alongside` for runConcurrently: drops the encoder's model every
// millisecond, counting the times it was loaded.
template <class Encoder>
std::function<void()> releasingOften(Encoder& encoder, std::atomic<int>& releases) {
  return [&encoder, &releases] {
    if (encoder.isLoaded()) ++releases;
    encoder.releaseIfIdle(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
}

}  // namespace quorvin::test
