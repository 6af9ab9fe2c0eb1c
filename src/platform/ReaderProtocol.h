#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Image.h"

namespace quorvin {

// The messages between the agent and a reader process over their stream
// socket: a fixed header, then `payload` bytes. A request may carry one
// descriptor (the file to read) on its header; pixels come back through the
// reader's shared memory file, the rest in the answer's payload.

enum class ReaderOp : uint32_t {
  decodeFile = 1,  // descriptor, extension, maxSide -> picture
  decodeBytes,     // payload bytes, maxSide -> picture
  imageSize,       // descriptor -> width, height
  photoMetadata,   // descriptor -> PhotoMetadata fields
  videoOpen,       // descriptor, limits -> tags; the reader keeps the video open
  videoDuration,   // -> optional seconds
  videoFrames,     // payload times, maxSide, tolerance -> optional frames
  videoAudio,      // count samples at most -> chunks of samples, then the byte count
  videoClose,      // no answer
};

struct ReaderRequest {
  ReaderOp op{};
  int32_t maxSide = 0;
  double tolerance = 0;
  int64_t count = 0;
  int64_t stepMs = 0;
  int64_t totalMs = 0;
  int64_t deadlineMs = 0;  // after this the reader ends itself, should the agent not
  char extension[16] = {};
  uint64_t payload = 0;
};

enum class ReaderStatus : uint32_t {
  done = 1,
  absent,       // not something this machine can read
  chunk,        // part of a streamed answer; more follow
  mediaError,   // MediaReadError, message in the payload
  scaleError,   // ImageScaleError, message in the payload
  failed,       // another error, message in the payload
  outOfMemory,  // the reader ends after this answer
};

struct ReaderAnswer {
  ReaderStatus status{};
  uint32_t reserved = 0;
  uint64_t payload = 0;
};

static_assert(std::is_trivially_copyable_v<ReaderRequest> && std::is_trivially_copyable_v<ReaderAnswer>);

// An answer or request the other side could not have meant.
class ReaderProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends values to a payload.
class WireWriter {
 public:
  template <class T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), at, at + sizeof(T));
  }
  void putText(std::string_view text) {
    put<uint64_t>(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  void putOptionalText(const std::optional<std::string>& text) {
    put<uint8_t>(text ? 1 : 0);
    if (text) putText(*text);
  }
  template <class T>
  void putOptional(const std::optional<T>& value) {
    put<uint8_t>(value ? 1 : 0);
    if (value) put(*value);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads values back, throwing ReaderProtocolError past the end.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  std::string text() {
    const uint64_t size = get<uint64_t>();
    need(size);
    std::string out(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    at_ += size;
    return out;
  }
  std::optional<std::string> optionalText() {
    if (get<uint8_t>() == 0) return std::nullopt;
    return text();
  }
  template <class T>
  std::optional<T> optional() {
    if (get<uint8_t>() == 0) return std::nullopt;
    return get<T>();
  }

 private:
  void need(uint64_t size) const {
    if (size > bytes_.size() - at_) throw ReaderProtocolError("answer ends early");
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Pictures in the shared memory file: the reader writes each one after the
// last (from offset 0 for each answer) and names it in the payload by its
// size and offset; the agent copies it out.
void putPicture(WireWriter& out, const Image& image, int pixelFile, uint64_t& used);
Image takePicture(WireReader& in, int pixelFile);

enum class Transfer { done, closed, timedOut, failed };

// Sends the header (with `fd` attached when it is not -1), then the payload.
Transfer sendMessage(int socket, const void* header, size_t headerSize, std::span<const uint8_t> payload, int fd);
// Reads exactly `size` bytes, until the deadline when one is given. When
// `fd` is given, a descriptor that rides on the bytes is stored there (-1
// when none).
Transfer receiveExactly(int socket, void* into, size_t size,
                        std::optional<std::chrono::steady_clock::time_point> deadline, int* fd = nullptr);

}  // namespace quorvin
