/*
 * Carries a decoding failure as an exception that callers can tell apart by kind as well as by
 * message. The private constructor leaves the three factories as the way to make one; each fills
 * the detail its kind has and leaves the others empty or zero, so read file() or status() only
 * after checking kind().
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvin {

// A picture or video that could not be decoded.
class PreprocessError : public std::runtime_error {
 public:
  enum class Kind { unreadable, pixelBuffer, context };

  static PreprocessError unreadable(const std::filesystem::path& file) {
    return PreprocessError(Kind::unreadable, file, 0, "unreadable: " + file.string());
  }
  // A status of -5 gives the message "pixel buffer: -5" and an empty file path.
  static PreprocessError pixelBuffer(int32_t status) {
    return PreprocessError(Kind::pixelBuffer, {}, status, "pixel buffer: " + std::to_string(status));
  }
  static PreprocessError context() { return PreprocessError(Kind::context, {}, 0, "context"); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }  // for unreadable
  int32_t status() const { return status_; }                    // for pixelBuffer

 private:
  PreprocessError(Kind kind, std::filesystem::path file, int32_t status, const std::string& what)
      : std::runtime_error(what), kind_(kind), file_(std::move(file)), status_(status) {}
  Kind kind_;
  std::filesystem::path file_;
  int32_t status_;
};

}  // namespace quorvin
