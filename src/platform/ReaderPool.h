#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/Mutex.h"
#include "platform/ReaderProtocol.h"

namespace quorvin {

// The reader processes that read every untrusted file for the agent
// (pictures, RAW previews, EXIF, videos and their audio, uploaded
// pictures): the image and media libraries are not safe on hostile bytes,
// so a file that crashes one, hangs it or exhausts its memory costs only
// that file and that process (ReaderProcess.h says what a reader may do).
// The agent opens the file itself and hands the reader its descriptor;
// pictures come back through the reader's shared memory file.
//
// Readers are started on demand from the `quorvin-reader` executable and
// kept for the next file: as many stay as were needed at once, up to one
// per processor and one more, which covers the indexing workers and the
// routes.
// Lock: mutex_ guards the idle readers and the deadlines.
class ReaderPool {
 public:
  struct Deadlines {
    std::chrono::milliseconds picture{20000};  // one picture, plus perMiB for each MiB of it
    std::chrono::milliseconds perMiB{1000};
    std::chrono::milliseconds videoGrace{15000};  // beyond the video operation's own limit
  };

  // One reader process, used by one thread at a time: the one holding its lease.
  class Reader {
   public:
    // Throws std::runtime_error when the executable cannot be started.
    explicit Reader(const std::filesystem::path& executable);
    // Ends the process (killing it when it is still busy) and collects it.
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    struct Answer {
      ReaderStatus status{};
      std::vector<uint8_t> payload;
      std::string message() const { return std::string(payload.begin(), payload.end()); }
    };
    // Sends the request (its payload, and `fd` unless -1) and waits until the
    // deadline for its answer, handing streamed chunks to `chunk` on the way.
    // Throws UnreadableFileError naming `file` when the reader dies, runs
    // out of memory or misses the deadline; the reader is then gone.
    // What `chunk` throws passes through and also ends the reader.
    Answer exchange(const ReaderRequest& request, std::span<const uint8_t> payload, int fd,
                    std::chrono::steady_clock::time_point deadline, const std::filesystem::path& file,
                    const std::function<void(std::span<const uint8_t>)>& chunk = {});
    // Sends a request that has no answer.
    void post(const ReaderRequest& request);
    // A picture the last answer named in the shared memory.
    Image picture(WireReader& in) const { return takePicture(in, pixels_); }

    // True while the process runs and its answers can be trusted.
    bool usable();
    pid_t pid() const { return pid_; }

   private:
    void start(const std::filesystem::path& executable);
    [[noreturn]] void fail(const std::filesystem::path& file, const std::string& cause);
    void end();

    pid_t pid_ = -1;
    int socket_ = -1;
    int pixels_ = -1;
    bool broken_ = false;
  };

  // A reader taken from the pool, given back when the lease ends (or ended,
  // when it broke).
  class Lease {
   public:
    Lease(ReaderPool& pool, std::unique_ptr<Reader> reader) : pool_(&pool), reader_(std::move(reader)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    Reader* operator->() const { return reader_.get(); }
    Reader& operator*() const { return *reader_; }

   private:
    ReaderPool* pool_;
    std::unique_ptr<Reader> reader_;
  };

  // The agent's pool.
  static ReaderPool& shared();

  explicit ReaderPool(size_t keep);
  ~ReaderPool();

  // An idle reader, or a new one. Throws std::runtime_error when none can be started.
  Lease acquire();

  Deadlines deadlines() const;
  void setDeadlines(const Deadlines& deadlines);
  // The deadline of one picture of this many bytes, from now.
  std::chrono::steady_clock::time_point pictureDeadline(uint64_t bytes) const;
  // The deadline of a video operation with this limit of its own, from now.
  std::chrono::steady_clock::time_point videoDeadline(std::chrono::milliseconds limit) const;

  // The reader executable: QUORVIN_READER when set, else `quorvin-reader`
  // beside this process's executable, else the one this build made.
  static std::filesystem::path executable();
  // The processes of the idle readers (for tests).
  std::vector<pid_t> idlePids() const;

 private:
  void giveBack(std::unique_ptr<Reader> reader);

  const size_t keep_;
  mutable Mutex mutex_;
  std::vector<std::unique_ptr<Reader>> idle_ QUORVIN_GUARDED_BY(mutex_);
  Deadlines deadlines_ QUORVIN_GUARDED_BY(mutex_);
};

}  // namespace quorvin
