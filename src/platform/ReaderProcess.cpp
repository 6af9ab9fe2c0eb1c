#include "platform/ReaderProcess.h"

#include <fcntl.h>
#include <linux/prctl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/ImageDecoder.h"
#include "platform/JPEGWriter.h"
#include "platform/LocalVideoReader.h"
#include "platform/PhotoMetadata.h"
#include "platform/ReaderProtocol.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORVIN_READER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVIN_READER_SANITIZED 1
#endif
#endif

namespace quorvin {

namespace {

#ifdef QUORVIN_READER_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The address space a reader may use: far beyond any picture the decoders
// accept, far below what would starve the machine.
constexpr rlim_t kAddressSpace = rlim_t{4} << 30;

constexpr std::string_view kHookMarker = "quorvin-reader-test:";

[[noreturn]] void fail(const char* what) {
  // Standard error is still open here: confinement has not begun.
  std::fprintf(stderr, "quorvin-reader: %s: %s\n", what, std::strerror(errno));
  _exit(70);
}

// What the test hooks make of a file's first bytes; nothing without them.
void honourTestHook(bool hooks, std::span<const uint8_t> head) {
  if (!hooks || head.size() < kHookMarker.size()) return;
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (!text.starts_with(kHookMarker)) return;
  text.remove_prefix(kHookMarker.size());
  if (text.starts_with("crash")) {
    // As the kernel ends a faulting process, past any handler a runtime installed.
    ::signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  } else if (text.starts_with("kill")) {
    raise(SIGKILL);
  } else if (text.starts_with("hang")) {
    for (;;) ::sleep(60);
  } else if (text.starts_with("syscall")) {
    // A network socket: refused, and the filter ends the reader.
    ::socket(AF_INET, SOCK_STREAM, 0);
  }
}

// Runs each library's setup and first use here, while files may still be
// opened (modules, tables, thread pools), so that reading later needs none.
void warmUp() {
  initImageLibrary();
  Image tiny(8, 8);
  for (size_t i = 0; i < tiny.rgb.size(); ++i) tiny.rgb[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> jpeg = encodeJPEG(tiny, 80);
  decodeImageInProcess(jpeg, "jpg", 4);
  decodeImageInProcess(jpeg, "dng", 4);
  imageSizeInProcess(jpeg);
  readPhotoMetadataInProcess(jpeg);
  const std::string_view tiff = "II*\0\x08\0\0\0\0\0";
  decodeImageInProcess(std::span(reinterpret_cast<const uint8_t*>(tiff.data()), tiff.size()), 4);
  int fd = ::memfd_create("quorvin-reader-warm-up", MFD_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, jpeg.data(), jpeg.size()) < 0) {
      // A failed write only leaves FFmpeg's probe of it undone.
    }
    ::lseek(fd, 0, SEEK_SET);
    LocalVideoReader::open(fd, LocalVideoReader::Limits{});
  }
}

// In the sanitizer builds a refused call is named on standard error before
// the reader ends, as the filter would end it.
void reportRefusedCall(int, siginfo_t* info, void*) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "quorvin-reader: refused system call %d\n", info->si_syscall);
  if (n > 0 && ::write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) {
    // Nothing more can be said.
  }
  ::signal(SIGSYS, SIG_DFL);
  raise(SIGSYS);
}

void allow(scmp_filter_ctx filter, int call) {
  if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) fail("seccomp rule");
}
template <class... Conditions>
void allowIf(scmp_filter_ctx filter, int call, Conditions... conditions) {
  if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, sizeof...(Conditions), conditions...) != 0) fail("seccomp rule");
}

void confine(int socket, int pixels) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no new privileges");
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);  // a crashed reader leaves no core file
  if (!kSanitized) {
    rlimit space{kAddressSpace, kAddressSpace};
    if (::setrlimit(RLIMIT_AS, &space) != 0) fail("address space limit");
  }

  if (kSanitized) {
    struct sigaction report {};
    report.sa_sigaction = reportRefusedCall;
    report.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSYS, &report, nullptr);
  }
  scmp_filter_ctx filter = seccomp_init(kSanitized ? SCMP_ACT_TRAP : SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) fail("seccomp");
  // Reading the descriptors given, and the answer socket.
  for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(lseek),
                   SCMP_SYS(fstat), SCMP_SYS(close), SCMP_SYS(fcntl), SCMP_SYS(dup)}) {
    allow(filter, call);
  }
  // fstat through fstatat on the descriptor alone, never a path.
  allowIf(filter, SCMP_SYS(newfstatat), SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
  allowIf(filter, SCMP_SYS(statx), SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
  allowIf(filter, SCMP_SYS(recvmsg), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(socket)));
  allowIf(filter, SCMP_SYS(recvfrom), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(socket)));
  // Writing: the answer socket, the shared memory file, standard error.
  for (int call : {SCMP_SYS(sendmsg), SCMP_SYS(sendto), SCMP_SYS(write), SCMP_SYS(writev)}) {
    allowIf(filter, call, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(socket)));
  }
  allowIf(filter, SCMP_SYS(pwrite64), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(pixels)));
  for (int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
    allowIf(filter, call, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(STDERR_FILENO)));
    // Beyond the inherited ones, a descriptor is one the reader made itself
    // (the image library's wake-up pipes) or a file it was given, which is
    // open for reading only.
    allowIf(filter, call, SCMP_A0(SCMP_CMP_GT, static_cast<scmp_datum_t>(std::max(socket, pixels))));
  }
  // Memory.
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
                   SCMP_SYS(brk), SCMP_SYS(memfd_create), SCMP_SYS(ftruncate)}) {
    allow(filter, call);
  }
  // Threads (only threads: a clone without CLONE_THREAD, a fork, is refused;
  // clone3's flags cannot be seen, so it fails and the C library falls back
  // to clone).
  allowIf(filter, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) fail("seccomp rule");
  for (int call : {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
                   SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
                   SCMP_SYS(membarrier), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    allow(filter, call);
  }
  // The image library's thread pools wake their threads through a pipe or an eventfd of their own.
  allow(filter, SCMP_SYS(pipe2));
  allow(filter, SCMP_SYS(eventfd2));
  allowIf(filter, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
  allowIf(filter, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME));
  // Signals to itself (abort, the deadline's alarm), time, and facts about itself.
  for (int call : {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                   SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(alarm), SCMP_SYS(clock_gettime),
                   SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
                   SCMP_SYS(getrandom), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
                   SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(getrusage), SCMP_SYS(times), SCMP_SYS(getcwd), SCMP_SYS(poll), SCMP_SYS(ppoll)}) {
    allow(filter, call);
  }
  allowIf(filter, SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  allowIf(filter, SCMP_SYS(prlimit64), SCMP_A2(SCMP_CMP_EQ, 0));  // reading a limit, never setting one
  // Opening fails instead of ending the reader: a library may look for a
  // file of its own and do without it. The sanitizer runtimes read their
  // own maps and links when they report, so their builds may open to read.
  auto refuse = [&](int call, auto... conditions) {
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, sizeof...(conditions), conditions...) != 0) {
      fail("seccomp rule");
    }
  };
  refuse(SCMP_SYS(openat2));
  // Looking a path up fails alike.
  refuse(SCMP_SYS(newfstatat), SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
  refuse(SCMP_SYS(statx), SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
  for (int call : {SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                   SCMP_SYS(readlink), SCMP_SYS(readlinkat)}) {
    refuse(call);
  }
  if (kSanitized) {
    allowIf(filter, SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_RDONLY));
    allowIf(filter, SCMP_SYS(open), SCMP_A1(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_RDONLY));
    refuse(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_WRONLY));
    refuse(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_RDWR));
    refuse(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT));
    refuse(SCMP_SYS(open), SCMP_A1(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_WRONLY));
    refuse(SCMP_SYS(open), SCMP_A1(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_RDWR));
    refuse(SCMP_SYS(open), SCMP_A1(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT));
    for (int call :
         {SCMP_SYS(ioctl), SCMP_SYS(getppid), SCMP_SYS(sched_getparam), SCMP_SYS(getrlimit), SCMP_SYS(mincore)}) {
      allow(filter, call);
    }
  } else {
    refuse(SCMP_SYS(openat));
    refuse(SCMP_SYS(open));
  }
  if (seccomp_load(filter) != 0) fail("seccomp load");
  seccomp_release(filter);
}

// A file's bytes mapped for the libraries that read from memory.
class MappedFile {
 public:
  explicit MappedFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    size_ = static_cast<size_t>(st.st_size);
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    at_ = static_cast<const uint8_t*>(at);
  }
  ~MappedFile() {
    if (at_ != nullptr) ::munmap(const_cast<uint8_t*>(at_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const uint8_t> bytes() const { return at_ != nullptr ? std::span(at_, size_) : std::span<const uint8_t>(); }

 private:
  const uint8_t* at_ = nullptr;
  size_t size_ = 0;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class Reader {
 public:
  Reader(int socket, int pixels, bool hooks) : socket_(socket), pixels_(pixels), hooks_(hooks) {}

  [[noreturn]] void run() {
    for (;;) {
      ReaderRequest request;
      int passed = -1;
      if (receiveExactly(socket_, &request, sizeof request, std::nullopt, &passed) != Transfer::done) _exit(0);
      Descriptor file(passed);
      std::vector<uint8_t> payload(request.payload);
      if (request.payload > 0 &&
          receiveExactly(socket_, payload.data(), payload.size(), std::nullopt) != Transfer::done) {
        _exit(0);
      }
      if (request.op == ReaderOp::videoClose) {
        video_.reset();
        continue;
      }
      // Should the agent be gone, a file that holds the reader ends it here.
      ::alarm(static_cast<unsigned>(std::clamp<int64_t>(request.deadlineMs / 1000 + 5, 1, 86400)));
      answer(request, file, payload);
      ::alarm(0);
    }
  }

 private:
  void answer(const ReaderRequest& request, Descriptor& file, const std::vector<uint8_t>& payload) {
    try {
      used_ = 0;
      WireWriter out;
      ReaderStatus status = work(request, file, payload, out);
      reply(status, out.bytes());
    } catch (const std::bad_alloc&) {
      reply(ReaderStatus::outOfMemory, {});
      _exit(0);
    } catch (const MediaReadError& e) {
      replyText(ReaderStatus::mediaError, e.what());
    } catch (const ImageScaleError& e) {
      replyText(ReaderStatus::scaleError, e.what());
    } catch (const std::exception& e) {
      // Not logged: the reply carries the failure to the agent, which says it.
      replyText(ReaderStatus::failed, e.what());
    }
  }

  ReaderStatus work(const ReaderRequest& request, Descriptor& file, const std::vector<uint8_t>& payload,
                    WireWriter& out) {
    switch (request.op) {
      case ReaderOp::decodeBytes: {
        honourTestHook(hooks_, payload);
        return picture(decodeImageInProcess(payload, request.maxSide), out);
      }
      case ReaderOp::decodeFile: {
        MappedFile mapped(file.get());
        honourTestHook(hooks_, mapped.bytes());
        std::string_view extension(request.extension, strnlen(request.extension, sizeof request.extension));
        return picture(decodeImageInProcess(mapped.bytes(), extension, request.maxSide), out);
      }
      case ReaderOp::imageSize: {
        MappedFile mapped(file.get());
        honourTestHook(hooks_, mapped.bytes());
        const std::optional<ImageSize> size = imageSizeInProcess(mapped.bytes());
        if (!size) return ReaderStatus::absent;
        out.put<int32_t>(size->width);
        out.put<int32_t>(size->height);
        return ReaderStatus::done;
      }
      case ReaderOp::photoMetadata: {
        MappedFile mapped(file.get());
        honourTestHook(hooks_, mapped.bytes());
        const std::optional<PhotoMetadata> metadata = readPhotoMetadataInProcess(mapped.bytes());
        if (!metadata) return ReaderStatus::absent;
        out.putText(metadata->make);
        out.putText(metadata->model);
        out.put<uint8_t>(metadata->hasGPS ? 1 : 0);
        out.putOptional(metadata->latitude);
        out.putOptional(metadata->longitude);
        out.putOptionalText(metadata->latitudeRef);
        out.putOptionalText(metadata->longitudeRef);
        return ReaderStatus::done;
      }
      case ReaderOp::videoOpen: {
        video_.reset();
        uint8_t head[32] = {};
        ssize_t got = ::pread(file.get(), head, sizeof head, 0);
        honourTestHook(hooks_, std::span(head, got > 0 ? static_cast<size_t>(got) : 0));
        video_ = LocalVideoReader::open(
            file.release(),
            LocalVideoReader::Limits{std::chrono::milliseconds(request.stepMs), std::chrono::milliseconds(request.totalMs)});
        if (!video_) return ReaderStatus::absent;
        const auto tags = video_->tags();
        out.put<uint64_t>(tags.size());
        for (const auto& [key, value] : tags) {
          out.putText(key);
          out.putText(value);
        }
        return ReaderStatus::done;
      }
      case ReaderOp::videoDuration:
        if (!video_) return ReaderStatus::absent;
        out.putOptional(video_->duration());
        return ReaderStatus::done;
      case ReaderOp::videoFrames: {
        if (!video_) return ReaderStatus::absent;
        WireReader in(payload);
        std::vector<double> times(in.get<uint64_t>());
        for (double& t : times) t = in.get<double>();
        const auto frames = video_->frames(times, request.maxSide, request.tolerance);
        out.put<uint64_t>(frames.size());
        for (const auto& frame : frames) {
          out.put<uint8_t>(frame ? 1 : 0);
          if (!frame) continue;
          out.put<double>(frame->ts);
          putPicture(out, frame->image, pixels_, used_);
        }
        return ReaderStatus::done;
      }
      case ReaderOp::videoAudio: {
        if (!video_) return ReaderStatus::absent;
        // Samples go out in chunks of about a second as they are decoded.
        std::vector<uint8_t> pending;
        auto flush = [&] {
          reply(ReaderStatus::chunk, pending);
          pending.clear();
        };
        const std::optional<int64_t> bytes = video_->readAudio16kMono(request.count, [&](const uint8_t* data, size_t n) {
          pending.insert(pending.end(), data, data + n);
          if (pending.size() >= 32000) flush();
        });
        if (!pending.empty()) flush();
        out.putOptional(bytes);
        return ReaderStatus::done;
      }
      case ReaderOp::videoClose:
        break;
    }
    throw ReaderProtocolError("unknown request");
  }

  ReaderStatus picture(const std::optional<Image>& image, WireWriter& out) {
    if (!image) return ReaderStatus::absent;
    putPicture(out, *image, pixels_, used_);
    return ReaderStatus::done;
  }

  void replyText(ReaderStatus status, std::string_view text) {
    reply(status, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  void reply(ReaderStatus status, std::span<const uint8_t> payload) {
    ReaderAnswer answer{status, 0, payload.size()};
    if (sendMessage(socket_, &answer, sizeof answer, payload, -1) != Transfer::done) _exit(0);
  }

  int socket_;
  int pixels_;
  bool hooks_;
  uint64_t used_ = 0;
  std::optional<LocalVideoReader> video_;
};

}  // namespace

void runReaderProcess(int socket, int pixels) {
  const char* hooks = std::getenv("QUORVIN_READER_TEST_HOOKS");
  const bool testHooks = hooks != nullptr && std::string_view(hooks) == "1";
  if (!kSanitized) {
    // Outside the sanitizer builds nothing the libraries say reaches the agent's log.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  warmUp();
  confine(socket, pixels);
  // Ready: the agent's deadlines count from here, not from its start.
  const ReaderAnswer ready{ReaderStatus::done, 0, 0};
  if (sendMessage(socket, &ready, sizeof ready, {}, -1) != Transfer::done) _exit(0);
  Reader(socket, pixels, testHooks).run();
}

}  // namespace quorvin
