/*
 * Turns the start of a video's sound track into a list of distinct words. transcribe creates a
 * TemporaryWav, has AudioExtractor::writeWav fill it through the open descriptor, closes it, runs
 * the external tool on its path and reduces the output. writeWav first writes a header for zero
 * bytes, streams the samples behind it and then overwrites the header with the real size. Failed
 * system calls on the WAV file travel as exceptions, which transcribe turns into the empty text
 * through readOrEmpty.
 */
#include "analysis/Speech.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "analysis/MediaPreprocess.h"
#include "platform/Failures.h"
#include "platform/Files.h"
#include "platform/ProcessRunner.h"
#include "platform/UnicodeText.h"
#include "platform/VideoReader.h"

namespace quorvin {

namespace {

using namespace std::chrono_literals;

constexpr double kMaxSeconds = 900;
constexpr int kSampleRate = 16000;
constexpr size_t kMaxWords = 400;
constexpr VideoReader::Limits kAudioLimits{15s, 600s};

// Stores the value little-endian, as WAV fields need, whatever the host's byte order: 0x01020304
// becomes 04 03 02 01.
void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// write may take only part of the data, so the loop goes on from where it stopped; an interrupted
// call is repeated.
void writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Like writeAll, but at a given offset and without moving the descriptor's own position.
void writeAllAt(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "pwrite");
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
}

// A new file, created exclusively (never through an existing name or link)
// with mode 0600; throws when that is not possible.
int createExclusively(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
  return fd;
}

// A random (version 4) UUID in upper-case text.
std::string randomUUID() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<size_t>(n);
  }
  // Forces the version and variant bits the format prescribes: 0xFF in both bytes would become
  // 0x4F and 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// The speech WAV of one transcription in the system's temporary folder,
// removed when this goes out of scope.
class TemporaryWav {
 public:
  TemporaryWav() {
    auto folder = std::filesystem::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      auto candidate = folder / ("quorvin-speech-" + randomUUID() + ".wav");
      try {
        fd_.reset(createExclusively(candidate));
        path_ = candidate;
        return;
      } catch (const std::system_error& e) {
        // Only a name already taken leads to a new try, five tries in all; other errors, such as a
        // missing folder, are thrown at once.
        if (e.code() != std::errc::file_exists || attempt >= 4) throw;
      }
    }
  }
  ~TemporaryWav() {
    fd_.reset();
    ::unlink(path_.c_str());  // a failed removal is of no use to report
  }
  TemporaryWav(const TemporaryWav&) = delete;
  TemporaryWav& operator=(const TemporaryWav&) = delete;
  int fd() const { return fd_.get(); }
  // Ends writing while the file stays on disk; the destructor removes it by path_.
  void close() { fd_.reset(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileDescriptor fd_{-1};
  std::filesystem::path path_;
};

// Lower-cases the tool's output and keeps the first kMaxWords distinct runs
// of letters and numbers of at least two characters (graphemes).
std::string reduceToWords(const std::string& output) {
  if (!isValidUTF8(output)) return "";
  return distinctWords(lowercased(output), kMaxWords, [](std::string_view word) { return std::string(word); });
}

}  // namespace

std::array<uint8_t, 44> AudioExtractor::wavHeader(uint32_t n) {
  // Keeps the sum n + 36 below from wrapping: the largest n gives 4294967294, which still fits 32
  // bits.
  if (n > kMaxDataBytes) throw std::length_error("WAV data too long");
  std::array<uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // Counts everything after this field: 36 more header bytes and the data. One second of audio,
  // 32000 bytes, gives 32036.
  put32(&h[4], n + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);  // linear PCM
  put16(&h[22], 1);  // channels
  put32(&h[24], kSampleRate);
  // Bytes per second; the next two fields are bytes per sample and bits per sample.
  put32(&h[28], kSampleRate * 2);
  put16(&h[32], 2);
  put16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], n);
  return h;
}

int64_t AudioExtractor::writeWav(const std::filesystem::path& source, int fd, double maxSeconds) {
  auto reader = VideoReader::open(source, kAudioLimits);
  if (!reader) throw PreprocessError::unreadable(source);
  auto placeholder = wavHeader(0);
  // Reserves the 44 bytes, since the size is known only once the samples are written.
  writeAll(fd, placeholder.data(), placeholder.size());
  int64_t maxSamples = kMaxDataBytes / 2;
  // 900 s allows 14400000 samples. Capping at 1e9 s first keeps the product within what llround
  // can return, even for an infinite maxSeconds.
  if (maxSeconds > 0) maxSamples = std::min<int64_t>(maxSamples, std::llround(std::min(maxSeconds, 1e9) * kSampleRate));
  auto bytes =
      reader->readAudio16kMono(maxSamples, [fd](const uint8_t* data, size_t size) { writeAll(fd, data, size); });
  if (!bytes || *bytes <= 0) return 0;
  auto header = wavHeader(static_cast<uint32_t>(*bytes));
  writeAllAt(fd, header.data(), header.size(), 0);
  return *bytes;
}

bool AudioExtractor::wav16k(const std::filesystem::path& source, const std::filesystem::path& destination,
                            double maxSeconds) {
  // Created before the source is opened, so a name already taken throws without reading anything.
  FileDescriptor fd(createExclusively(destination));
  return writeWav(source, fd.get(), maxSeconds) > 0;
}

SpeechRecognizer::SpeechRecognizer(std::filesystem::path binary, std::filesystem::path model, int threads,
                                   std::chrono::milliseconds toolTimeout)
    : binary_(std::move(binary)), model_(std::move(model)), threads_(threads), toolTimeout_(toolTimeout) {}

bool SpeechRecognizer::usable(const std::filesystem::path& binary, const std::filesystem::path& model) {
  struct stat info {};
  // A directory can carry execute permission too, hence the regular-file test.
  if (::stat(binary.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(binary.c_str(), X_OK) != 0) {
    return false;
  }
  // The error code overload answers false on a failed lookup instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(model, ec);
}

std::optional<SpeechRecognizer> SpeechRecognizer::create(const std::optional<std::filesystem::path>& binary,
                                                         const std::optional<std::filesystem::path>& model, int threads,
                                                         std::chrono::milliseconds toolTimeout) {
  if (!binary || !model || !usable(*binary, *model)) return std::nullopt;
  return SpeechRecognizer(*binary, *model, threads, toolTimeout);
}

bool SpeechRecognizer::toolAndModelPresent() const { return usable(binary_, model_); }

std::string SpeechRecognizer::transcribe(const std::filesystem::path& video) const {
  // Audio that cannot be read or written gives no words.
  static FailureNote failures("suara video tidak bisa dibaca");
  return readOrEmpty(failures, [&]() -> std::string {
    TemporaryWav wav;
    int64_t audioBytes = AudioExtractor::writeWav(video, wav.fd(), kMaxSeconds);
    if (audioBytes == 0) return "";  // no audio: nothing to hear
    wav.close();

    // 30 s of audio is 960000 bytes and adds 60 s to toolTimeout_; a full 900 s adds 30 minutes. A
    // started second is not counted.
    auto audioSeconds = audioBytes / (kSampleRate * 2);
    auto timeout = toolTimeout_ + std::chrono::milliseconds(audioSeconds * 2000);
    // -nt leaves out the timestamps, whose digits would otherwise count as words.
    ProcessResult run = runProcess({binary_.string(), "-m", model_.string(), "-f", wav.path().string(), "-l", "auto",
                                    "-nt", "-np", "-t", std::to_string(threads_)},
                                   timeout);
    // Partial output of a failed or timed-out run is discarded.
    if (!run.succeeded()) return "";
    return reduceToWords(run.output);
  });
}

}  // namespace quorvin
