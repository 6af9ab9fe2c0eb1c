#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/VideoReader.h"

namespace quorvin {

// One open video or audio file read by FFmpeg in this process, through a
// descriptor: what a reader process runs for VideoReader, and the floor its
// benchmark compares with. The agent itself never reads untrusted files
// with it. Each operation behaves as VideoReader's of the same name.
class LocalVideoReader {
 public:
  using Limits = VideoReader::Limits;
  using Frame = VideoReader::Frame;

  // Takes the descriptor, which it closes (also when absent). Absent when it
  // is not a regular file or not a media file.
  static std::optional<LocalVideoReader> open(int fd, Limits limits);

  LocalVideoReader(LocalVideoReader&&) noexcept;
  LocalVideoReader& operator=(LocalVideoReader&&) noexcept;
  ~LocalVideoReader();

  std::optional<double> duration();
  std::vector<std::pair<std::string, std::string>> tags() const;
  std::vector<std::optional<Frame>> frames(const std::vector<double>& times, int maxSide, double tolerance);
  std::optional<int64_t> readAudio16kMono(int64_t maxSamples, const std::function<void(const uint8_t*, size_t)>& sink);

 private:
  struct Impl;
  explicit LocalVideoReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin
