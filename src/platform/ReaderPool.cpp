#include "platform/ReaderPool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/UnreadableFile.h"

extern char** environ;

namespace quorvin {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The descriptors a reader finds its socket and its shared memory file at.
constexpr int kReaderSocket = 3;
constexpr int kReaderPixels = 4;
// A shared memory file that grew beyond this is emptied after its answer.
constexpr off_t kKeptPixelBytes = 64 << 20;
// A reader sets its libraries up within this.
constexpr std::chrono::seconds kStartLimit{60};
// The largest answer payload (tags, frame lists, messages, chunks).
constexpr uint64_t kMaxAnswerPayload = 256 << 20;

int waitFor(pid_t pid, int* status) {
  int rc;
  do {
    rc = ::waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

std::string causeOf(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGSYS) return "refused system call";
    if (signal == SIGALRM) return "deadline passed";
    return "killed by signal " + std::to_string(signal);
  }
  if (WIFEXITED(status)) return "reader ended with status " + std::to_string(WEXITSTATUS(status));
  return "reader ended";
}

// A descriptor moved well above the standard ones, so that the child's
// dup2 onto 3 and 4 never meets one of its sources.
int highCopy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  ::close(fd);
  return copy;
}

}  // namespace

ReaderPool::Reader::Reader(const fs::path& executable) { start(executable); }

void ReaderPool::Reader::start(const fs::path& executable) {
  broken_ = false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error(std::string("reader socket: ") + std::strerror(errno));
  }
  socket_ = highCopy(pair[0]);
  const int theirs = highCopy(pair[1]);
  pixels_ = ::memfd_create("quorvin-reader-pixels", MFD_CLOEXEC);
  if (socket_ < 0 || theirs < 0 || pixels_ < 0) {
    if (theirs >= 0) ::close(theirs);
    end();
    throw std::runtime_error("reader descriptors");
  }
  pixels_ = highCopy(pixels_);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs, kReaderSocket);
  posix_spawn_file_actions_adddup2(&actions, pixels_, kReaderPixels);
  posix_spawn_file_actions_addclosefrom_np(&actions, kReaderPixels + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: a Ctrl-C meant for the agent must not end a reader
  // in the middle of a file, which would count against the file.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  const std::string program = executable.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(theirs);
  if (rc != 0) {
    pid_ = -1;
    end();
    throw std::runtime_error("reader " + program + " cannot start: " + std::strerror(rc));
  }
  // It says when its libraries are set up and it is confined.
  ReaderAnswer ready;
  if (receiveExactly(socket_, &ready, sizeof ready, Clock::now() + kStartLimit) != Transfer::done ||
      ready.status != ReaderStatus::done) {
    end();
    throw std::runtime_error("reader " + program + " did not start");
  }
}

ReaderPool::Reader::~Reader() { end(); }

void ReaderPool::Reader::end() {
  if (socket_ >= 0) ::close(socket_);
  if (pixels_ >= 0) ::close(pixels_);
  socket_ = pixels_ = -1;
  if (pid_ > 0) {
    // An idle reader ends by itself once its socket closes; one still at work does not.
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitFor(pid_, &status);
    pid_ = -1;
  }
}

bool ReaderPool::Reader::usable() {
  if (broken_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == 0) return true;
  if (rc == pid_) pid_ = -1;  // collected: nothing to kill
  broken_ = true;
  return false;
}

void ReaderPool::Reader::fail(const fs::path& file, const std::string& cause) {
  broken_ = true;
  std::string why = cause;
  if (pid_ > 0) {
    int status = 0;
    // Unless it already ended by itself, it ends here: what it ended of tells why.
    if (cause.empty()) {
      waitFor(pid_, &status);
      why = causeOf(status);
    } else {
      ::kill(pid_, SIGKILL);
      waitFor(pid_, &status);
    }
    pid_ = -1;
  }
  end();
  throw UnreadableFileError(file, why.empty() ? "reader ended" : why);
}

void ReaderPool::Reader::post(const ReaderRequest& request) {
  if (broken_) return;
  if (sendMessage(socket_, &request, sizeof request, {}, -1) != Transfer::done) broken_ = true;
}

ReaderPool::Reader::Answer ReaderPool::Reader::exchange(const ReaderRequest& request, std::span<const uint8_t> payload,
                                                        int fd, Clock::time_point deadline, const fs::path& file,
                                                        const std::function<void(std::span<const uint8_t>)>& chunk) {
  if (broken_) throw UnreadableFileError(file, "reader ended");
  ReaderRequest sent = request;
  sent.payload = payload.size();
  sent.deadlineMs = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  Transfer t = sendMessage(socket_, &sent, sizeof sent, payload, fd);
  const bool session = request.op == ReaderOp::videoDuration || request.op == ReaderOp::videoFrames ||
                       request.op == ReaderOp::videoAudio;
  if (t == Transfer::closed && !session) {
    // It ended before it took this request (while idle): the file is not
    // at fault, and a new reader takes the request.
    end();
    start(ReaderPool::executable());
    t = sendMessage(socket_, &sent, sizeof sent, payload, fd);
  }
  // A reader that died meanwhile shows below as the socket closing.
  if (t == Transfer::failed) fail(file, "request not sent");
  for (;;) {
    ReaderAnswer head;
    const Transfer t = receiveExactly(socket_, &head, sizeof head, deadline);
    if (t == Transfer::timedOut) fail(file, "deadline passed");
    if (t != Transfer::done) fail(file, "");
    if (head.payload > kMaxAnswerPayload) fail(file, "answer not understood");
    Answer answer{head.status, std::vector<uint8_t>(head.payload)};
    if (head.payload > 0) {
      const Transfer body = receiveExactly(socket_, answer.payload.data(), answer.payload.size(), deadline);
      if (body == Transfer::timedOut) fail(file, "deadline passed");
      if (body != Transfer::done) fail(file, "");
    }
    switch (head.status) {
      case ReaderStatus::chunk:
        if (chunk) {
          try {
            chunk(answer.payload);
          } catch (...) {
            broken_ = true;
            end();
            throw;
          }
        }
        continue;
      case ReaderStatus::outOfMemory:
        fail(file, "out of memory");
      case ReaderStatus::done:
      case ReaderStatus::absent:
      case ReaderStatus::mediaError:
      case ReaderStatus::scaleError:
      case ReaderStatus::failed: {
        struct stat st {};
        if (::fstat(pixels_, &st) == 0 && st.st_size > kKeptPixelBytes) {
          // The memory of a very large picture is given back; the next grows it again.
          if (::ftruncate(pixels_, 0) != 0) broken_ = true;
        }
        return answer;
      }
    }
    fail(file, "answer not understood");
  }
}

ReaderPool::Lease& ReaderPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (reader_) pool_->giveBack(std::move(reader_));
    pool_ = other.pool_;
    reader_ = std::move(other.reader_);
  }
  return *this;
}

ReaderPool::Lease::~Lease() {
  if (reader_) pool_->giveBack(std::move(reader_));
}

ReaderPool& ReaderPool::shared() {
  static ReaderPool pool(std::max<size_t>(2, std::thread::hardware_concurrency() + 1));
  return pool;
}

ReaderPool::ReaderPool(size_t keep) : keep_(keep) {}

ReaderPool::~ReaderPool() {
  MutexLock lock(mutex_);
  idle_.clear();
}

ReaderPool::Lease ReaderPool::acquire() {
  for (;;) {
    std::unique_ptr<Reader> reader;
    {
      MutexLock lock(mutex_);
      if (idle_.empty()) break;
      reader = std::move(idle_.back());
      idle_.pop_back();
    }
    // One that died while idle (the machine's OOM killer, a signal) is replaced.
    if (reader->usable()) return Lease(*this, std::move(reader));
  }
  return Lease(*this, std::make_unique<Reader>(executable()));
}

void ReaderPool::giveBack(std::unique_ptr<Reader> reader) {
  if (!reader->usable()) return;
  MutexLock lock(mutex_);
  if (idle_.size() < keep_) idle_.push_back(std::move(reader));
}

ReaderPool::Deadlines ReaderPool::deadlines() const {
  MutexLock lock(mutex_);
  return deadlines_;
}

void ReaderPool::setDeadlines(const Deadlines& deadlines) {
  MutexLock lock(mutex_);
  deadlines_ = deadlines;
}

Clock::time_point ReaderPool::pictureDeadline(uint64_t bytes) const {
  const Deadlines d = deadlines();
  return Clock::now() + d.picture + d.perMiB * static_cast<int64_t>(bytes >> 20);
}

Clock::time_point ReaderPool::videoDeadline(std::chrono::milliseconds limit) const {
  return Clock::now() + limit + deadlines().videoGrace;
}

std::vector<pid_t> ReaderPool::idlePids() const {
  MutexLock lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& reader : idle_) pids.push_back(reader->pid());
  return pids;
}

fs::path ReaderPool::executable() {
  if (const char* set = std::getenv("QUORVIN_READER"); set != nullptr && *set != '\0') return set;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "quorvin-reader";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
#ifdef QUORVIN_READER_BUILT
  return QUORVIN_READER_BUILT;
#else
  return "quorvin-reader";
#endif
}

}  // namespace quorvin
