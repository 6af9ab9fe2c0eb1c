// The readers of untrusted files as the agent calls them: each opens the
// file here, with the checks the callers rely on, and hands its descriptor
// (or the bytes) to a reader process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/ImageDecoder.h"
#include "platform/PhotoMetadata.h"
#include "platform/ReaderPool.h"
#include "platform/VideoReader.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// A regular file opened to be read; pipes and devices are never opened for
// good (they could block the open or the read).
class OpenedFile {
 public:
  static std::optional<OpenedFile> open(const fs::path& file) {
    // O_NONBLOCK lets the open of a pipe without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The check below uses fstat on the descriptor,
    // not the path, so the file checked is the very one handed on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Takes ownership before the checks, so the early return below closes fd.
    OpenedFile opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    opened.size_ = static_cast<uint64_t>(st.st_size);
    return opened;
  }
  OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  explicit OpenedFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
};

// Throws what the reader's failure stands for; nothing for an answer.
void rethrow(const ReaderPool::Reader::Answer& answer) {
  // done and absent both pass through default, so callers still check for done before reading the
  // payload; exchange itself deals with chunk and outOfMemory.
  switch (answer.status) {
    case ReaderStatus::mediaError:
      throw MediaReadError(answer.message());
    case ReaderStatus::scaleError:
      throw ImageScaleError(answer.message());
    case ReaderStatus::failed:
      throw std::runtime_error(answer.message());
    default:
      return;
  }
}

ReaderRequest requestFor(ReaderOp op) {
  ReaderRequest request;
  request.op = op;
  return request;
}

// Callers hold the lease across this call: picture reads the reader's shared memory, and once the
// reader is given back another thread could send it a request.
std::optional<Image> pictureFrom(ReaderPool::Reader& reader, const ReaderPool::Reader::Answer& answer) {
  rethrow(answer);
  if (answer.status != ReaderStatus::done) return std::nullopt;
  WireReader in(answer.payload);
  return reader.picture(in);
}

// Lower-case, without the dot; empty when it does not fit the request.
void putExtension(ReaderRequest& request, const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  // Text as long as the field is refused too, so at least one character after it stays untouched.
  // A file named "photo.JPG" gives "jpg".
  if (extension.size() >= sizeof request.extension) return;
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::copy(extension.begin(), extension.end(), request.extension);
}

}  // namespace

std::optional<Image> decodeImage(const fs::path& file, int maxSide) {
  std::optional<OpenedFile> opened = OpenedFile::open(file);
  if (!opened) return std::nullopt;
  ReaderPool& pool = ReaderPool::shared();
  ReaderRequest request = requestFor(ReaderOp::decodeFile);
  request.maxSide = maxSide;
  putExtension(request, file);
  ReaderPool::Lease reader = pool.acquire();
  // The deadline is taken after acquire, so starting a new reader does not use it up. With the
  // default deadlines a file of 5.5 MiB gets 20 s plus 5 times 1 s, 25 s in all; the part of a MiB
  // is dropped.
  const auto answer = reader->exchange(request, {}, opened->fd(), pool.pictureDeadline(opened->size()), file);
  return pictureFrom(*reader, answer);
}

std::optional<Image> decodeImage(std::span<const uint8_t> bytes, int maxSide) {
  if (bytes.empty()) return std::nullopt;
  ReaderPool& pool = ReaderPool::shared();
  ReaderRequest request = requestFor(ReaderOp::decodeBytes);
  request.maxSide = maxSide;
  ReaderPool::Lease reader = pool.acquire();
  // The bytes travel as the payload, with no descriptor and no path, so an UnreadableFileError
  // from here names no file.
  const auto answer = reader->exchange(request, bytes, -1, pool.pictureDeadline(bytes.size()), {});
  return pictureFrom(*reader, answer);
}

std::optional<ImageSize> imageSize(const fs::path& file) {
  std::optional<OpenedFile> opened = OpenedFile::open(file);
  if (!opened) return std::nullopt;
  ReaderPool& pool = ReaderPool::shared();
  ReaderPool::Lease reader = pool.acquire();
  const auto answer =
      reader->exchange(requestFor(ReaderOp::imageSize), {}, opened->fd(), pool.pictureDeadline(opened->size()), file);
  rethrow(answer);
  if (answer.status != ReaderStatus::done) return std::nullopt;
  WireReader in(answer.payload);
  ImageSize size;
  size.width = in.get<int32_t>();
  size.height = in.get<int32_t>();
  return size;
}

std::optional<PhotoMetadata> readPhotoMetadata(const fs::path& file) {
  std::optional<OpenedFile> opened = OpenedFile::open(file);
  if (!opened) return std::nullopt;
  ReaderPool& pool = ReaderPool::shared();
  ReaderPool::Lease reader = pool.acquire();
  const auto answer = reader->exchange(requestFor(ReaderOp::photoMetadata), {}, opened->fd(),
                                       pool.pictureDeadline(opened->size()), file);
  rethrow(answer);
  if (answer.status != ReaderStatus::done) return std::nullopt;
  WireReader in(answer.payload);
  PhotoMetadata metadata;
  // Each read takes the next value from the payload, so the order of these lines is part of the
  // format shared with the reader.
  metadata.make = in.text();
  metadata.model = in.text();
  metadata.hasGPS = in.get<uint8_t>() != 0;
  metadata.latitude = in.optional<double>();
  metadata.longitude = in.optional<double>();
  metadata.latitudeRef = in.optionalText();
  metadata.longitudeRef = in.optionalText();
  return metadata;
}

// A video held open in one reader for as long as the VideoReader lives.
struct VideoReader::Impl {
  ReaderPool::Lease reader;
  fs::path file;
  Limits limits;
  std::vector<std::pair<std::string, std::string>> tags;

  Impl(ReaderPool::Lease lease, fs::path opened, Limits given)
      : reader(std::move(lease)), file(std::move(opened)), limits(given) {}
  // Runs before the members are destroyed, so the close request goes out before the lease gives
  // the reader back. No answer is awaited, and on a reader already marked broken post does
  // nothing.
  ~Impl() { reader->post(requestFor(ReaderOp::videoClose)); }

  // Sends no descriptor, as the reader has held the video since videoOpen. For these requests
  // exchange starts no replacement when the socket is closed, since a new reader would not have
  // the video; it throws UnreadableFileError instead. A total limit of 30 s gives a deadline of 45
  // s with the default grace.
  ReaderPool::Reader::Answer ask(ReaderRequest request, std::span<const uint8_t> payload = {},
                                 const std::function<void(std::span<const uint8_t>)>& chunk = {}) {
    request.stepMs = limits.step.count();
    request.totalMs = limits.total.count();
    const auto answer = reader->exchange(request, payload, -1, ReaderPool::shared().videoDeadline(limits.total), file,
                                         chunk);
    rethrow(answer);
    return answer;
  }
};

VideoReader::VideoReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
VideoReader::VideoReader(VideoReader&&) noexcept = default;
VideoReader& VideoReader::operator=(VideoReader&&) noexcept = default;
VideoReader::~VideoReader() = default;

std::optional<VideoReader> VideoReader::open(const fs::path& file, Limits limits) {
  std::optional<OpenedFile> opened = OpenedFile::open(file);
  if (!opened) return std::nullopt;
  ReaderPool& pool = ReaderPool::shared();
  ReaderPool::Lease reader = pool.acquire();
  ReaderRequest request = requestFor(ReaderOp::videoOpen);
  request.stepMs = limits.step.count();
  request.totalMs = limits.total.count();
  const auto answer = reader->exchange(request, {}, opened->fd(), pool.videoDeadline(limits.total), file);
  rethrow(answer);
  if (answer.status != ReaderStatus::done) return std::nullopt;
  // From here the lease belongs to Impl and lasts as long as the VideoReader; on the earlier exits
  // it ends without a videoClose.
  auto impl = std::make_unique<Impl>(std::move(reader), file, limits);
  WireReader in(answer.payload);
  const auto count = in.get<uint64_t>();
  for (uint64_t i = 0; i < count; ++i) {
    // Read in a statement of its own: two in.text() calls as arguments would have no fixed order,
    // and key and value could swap.
    std::string key = in.text();
    impl->tags.emplace_back(std::move(key), in.text());
  }
  return VideoReader(std::move(impl));
}

std::optional<double> VideoReader::duration() {
  const auto answer = impl_->ask(requestFor(ReaderOp::videoDuration));
  if (answer.status != ReaderStatus::done) return std::nullopt;
  WireReader in(answer.payload);
  return in.optional<double>();
}

std::vector<std::pair<std::string, std::string>> VideoReader::tags() const { return impl_->tags; }

std::vector<std::optional<VideoReader::Frame>> VideoReader::frames(const std::vector<double>& times, int maxSide,
                                                                   double tolerance) {
  std::vector<std::optional<Frame>> out(times.size());
  if (times.empty()) return out;
  WireWriter asked;
  asked.put<uint64_t>(times.size());
  for (double t : times) asked.put(t);
  ReaderRequest request = requestFor(ReaderOp::videoFrames);
  request.maxSide = maxSide;
  request.tolerance = tolerance;
  const auto answer = impl_->ask(request, asked.bytes());
  if (answer.status != ReaderStatus::done) return out;
  WireReader in(answer.payload);
  // Frames are matched to times by position alone, so a different count is refused before any
  // frame is stored.
  if (in.get<uint64_t>() != times.size()) throw ReaderProtocolError("frames do not match the times");
  for (auto& frame : out) {
    // A zero byte marks a time without a frame, and nothing more is read for it; with flags 1, 0,
    // 1 the second entry stays empty and the third frame still lands at its own index.
    if (in.get<uint8_t>() == 0) continue;
    const double ts = in.get<double>();
    frame = Frame{ts, impl_->reader->picture(in)};
  }
  return out;
}

std::optional<int64_t> VideoReader::readAudio16kMono(int64_t maxSamples,
                                                     const std::function<void(const uint8_t*, size_t)>& sink) {
  ReaderRequest request = requestFor(ReaderOp::videoAudio);
  request.count = maxSamples;
  // The sink runs on the calling thread while exchange waits, so it may have taken samples before
  // a later failure throws. If the sink itself throws, the reader is ended and later requests on
  // this VideoReader throw UnreadableFileError.
  const auto answer = impl_->ask(request, {}, [&](std::span<const uint8_t> samples) {
    if (!samples.empty()) sink(samples.data(), samples.size());
  });
  if (answer.status != ReaderStatus::done) return std::nullopt;
  WireReader in(answer.payload);
  return in.optional<int64_t>();
}

}  // namespace quorvin
