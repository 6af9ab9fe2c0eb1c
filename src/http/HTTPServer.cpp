#include "http/HTTPServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http/HTTPWire.h"
#include "platform/Checks.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/PeerAccounts.h"
#include "platform/PlainText.h"

namespace quorvin {
namespace {

using asio::ip::tcp;
using Request = HTTPServer::Request;
using Response = HTTPServer::Response;
using Head = HTTPServer::Head;
using Window = HTTPServer::Window;

constexpr size_t kReceiveSize = 64 * 1024;         // one receive
constexpr int64_t kChunk = 1024 * 1024;            // one file chunk in flight
constexpr auto kLinger = std::chrono::seconds(2);  // reading on after a refusal
constexpr int kAcceptBatch = 16;                   // connections taken per turn of a context
// Threads, each accepting and serving its connections. Every one of them
// wakes for each new connection, so more cost more than they serve (with
// four, GET /status one request per connection was a third slower); with
// one, connections are taken in the order they came, so the oldest request
// is the one that makes room when the descriptors run out.
constexpr int kContexts = 1;
constexpr int kReadsPerTurn = 16;                  // receives of one connection per turn
constexpr size_t kMaxDescriptors = 4096;
constexpr size_t kMinDescriptors = 16;
// Descriptors left to the rest of the agent: the catalog, models, thumbnails,
// folder walks and watches, child processes.
constexpr rlim_t kReservedDescriptors = 256;

// sendfile(2) on a server thread, where SIGPIPE is blocked (see
// Server::Server): the signal a peer gone away raises is taken, not left pending.
ssize_t sendFileSegment(int socket, int file, off_t* offset, int64_t count) {
  ssize_t n;
  do {
    n = ::sendfile(socket, file, offset, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    const int error = errno;
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    timespec none{0, 0};
    ::sigtimedwait(&pipeSignal, nullptr, &none);
    errno = error;
  }
  return n;
}

// ---- Server and connections --------------------------------------------------

class Connection;

// Where a connection is: reading its request, waiting for its handler,
// writing the answer, draining what follows a refusal, or closed. A
// connection only moves forward through them (a refusal skips handling).
enum class Phase { receiving, handling, writing, lingering, closed };

using Clock = std::chrono::steady_clock;

// What all connections share of the limits: shared with each connection, so
// that a connection ending after the server still finds it.
struct Usage {
  std::atomic<size_t> descriptors{0};  // connections accepted and not closed, and their answers' files
  std::atomic<int64_t> bodyBytes{0};   // Content-Length of the requests being read or handled

  // Every connection and file gave back what it held.
  ~Usage() {
    QUORVIN_DCHECK(descriptors.load() == 0);
    QUORVIN_DCHECK(bodyBytes.load() == 0);
  }

  // Takes `bytes` of the body allowance; false when that would pass `limit`.
  bool holdBody(int64_t bytes, int64_t limit) {
    int64_t held = bodyBytes.load();
    do {
      if (bytes > limit - held) return false;
    } while (!bodyBytes.compare_exchange_weak(held, held + bytes));
    return true;
  }

  // The open connections in the order they were accepted, from which one is
  // chosen to make room. The server threads enroll and choose here; a
  // connection leaves it first thing in its destructor, on whichever thread
  // drops it last (the main loop, for one answered at shutdown), so one
  // listed is whole while `mutex` is held.
  struct Entry {
    Connection* connection;
    std::weak_ptr<Connection> owner;
  };
  Mutex mutex;
  uint64_t nextEntry QUORVIN_GUARDED_BY(mutex) = 0;
  std::map<uint64_t, Entry> entries QUORVIN_GUARDED_BY(mutex);

  uint64_t enroll(const std::shared_ptr<Connection>& connection) {
    MutexLock lock(mutex);
    uint64_t key = nextEntry++;
    entries.emplace(key, Entry{connection.get(), connection});
    return key;
  }
  void enrollAgain(uint64_t key, const std::shared_ptr<Connection>& connection) {
    MutexLock lock(mutex);
    entries.emplace(key, Entry{connection.get(), connection});
  }
  void forget(uint64_t key) {
    MutexLock lock(mutex);
    entries.erase(key);
  }
  // A connection chosen to make room, with the phase it was chosen in.
  struct Victim {
    std::shared_ptr<Connection> connection;
    Phase seen;
    int given;  // the descriptors it gave back on being chosen
  };
  // Takes out of the list the oldest connection still sending its request
  // (or being drained after a refusal), else the answer whose peer has taken
  // nothing for the longest time, at least `stalled`; never `asking`. The
  // one chosen gives back its descriptors at once, so that the room it is
  // to make is not made twice.
  std::optional<Victim> takeVictim(Clock::duration stalled, const Connection* asking);
};

// Connections whose handler has not answered yet; the answer finds its
// connection here. Closed when the server goes, so late answers are dropped.
struct Waiting {
  Mutex mutex;
  bool open QUORVIN_GUARDED_BY(mutex) = true;
  uint64_t nextID QUORVIN_GUARDED_BY(mutex) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> byID QUORVIN_GUARDED_BY(mutex);
};

struct Server {
  Server(uint16_t port, HTTPServer::Handler handler, HTTPServer::Limits limits);
  ~Server();
  struct Context;
  // Takes the connections waiting on the listener, then waits for more.
  void accept(Context& context);
  void whenAcceptable(Context& context);
  void stop();
  void stopThreads();
  // Takes one descriptor of the limit, making room when it is reached (never
  // by closing `asking`); false when there is none to be had.
  bool takeDescriptor(const Connection* asking = nullptr);
  // Whether the account at the other end of the connection is served.
  bool servesPeer(int socket, const sockaddr_storage& remote);
  // The caller runs on one of the contexts' threads, which alone choose from
  // the table of open connections.
  bool onServerThread() const {
    for (const auto& context : contexts) {
      if (context->io.get_executor().running_in_this_thread()) return true;
    }
    return false;
  }

  // One context per thread. Each waits on the listener (a descriptor of its
  // own for it) and serves the connections it accepts on its own thread,
  // from the first read to the close. First, so they go last, with the
  // connections their queues hold.
  struct Context {
    asio::io_context io{1};
    // Keeps the thread running while its connections wait for their
    // handlers with nothing else to do.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
    // Every receive of the context's connections reads here first, so a
    // connection holds no more than what it has sent.
    std::unique_ptr<char[]> scratch{new char[kReceiveSize]};
    tcp::acceptor listener{io};  // by its own thread, and by stop() under acceptorMutex
    asio::steady_timer acceptRetry{io};
  };
  std::vector<std::unique_ptr<Context>> contexts;
  Mutex acceptorMutex;
  bool listening QUORVIN_GUARDED_BY(acceptorMutex) = true;
  const HTTPServer::Handler handler;
  const HTTPServer::Limits limits;
  uint16_t port = 0;
  sockaddr_storage local{};  // 127.0.0.1:port, every connection's own end
  std::string origin;        // the agent's own, named in every answer...
  std::string originByName;  // ...or this one, to a request from it
  const std::shared_ptr<Waiting> waiting = std::make_shared<Waiting>();
  const std::shared_ptr<Usage> usage = std::make_shared<Usage>();
  const uint32_t ownAccount = ::geteuid();
  PeerAccounts peerAccounts;
  std::vector<std::thread> threads;
};

// Shared by every copy of one request's respond function.
class Reply {
 public:
  Reply(std::shared_ptr<Waiting> waiting, uint64_t id) : waiting_(std::move(waiting)), id_(id) {}
  // Dropped without an answer: the connection can never be answered, so it closes.
  ~Reply() { deliver(std::nullopt); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void deliver(std::optional<Response> response);

 private:
  std::shared_ptr<Waiting> waiting_;
  uint64_t id_;
};

// One accepted connection, counted in the server's usage until it closes.
// Every step runs on the thread of the context that accepted it, each one
// issued from the completion of the one before; only its phase and the time
// its peer last took bytes are read from other threads, when room is made.
// Reads and writes go straight to the descriptor; only when one has to wait
// is the descriptor handed to the context's reactor (and the timer armed),
// so a request that comes whole and an answer the socket takes at once cost
// no registration.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, Server::Context& context, int fd)
      : server_(server),
        usage_(server.usage),
        io_(context.io),
        fd_(fd),
        socket_(context.io),
        timer_(context.io),
        scratch_(context.scratch.get()) {}
  ~Connection() {
    if (entry_) usage_->forget(*entry_);
    releaseBody();
    releaseDescriptors();
    if (!socket_.is_open() && fd_ >= 0) ::close(fd_);
  }

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  Phase phase() const { return phase_; }
  Clock::time_point lastTaken() const { return Clock::time_point(Clock::duration(lastTaken_.load())); }

  // Listed for making room before any step runs.
  void enroll() {
    onOwnThread();
    entry_ = usage_->enroll(shared_from_this());
  }

  void start(const sockaddr_storage& remote) {
    onOwnThread();
    quietSince_ = Clock::now();
    readBy_ = quietSince_ + server_.limits.headDeadline;
    if (!server_.servesPeer(fd_, remote)) return refuse(Response::json({{"error", "forbidden"}}, 403));
    readNow();
  }

  void answer(Response response);

  void close() {
    onOwnThread();
    if (phase_ == Phase::closed) return;
    moveTo(Phase::closed);
    file_.reset();
    // Given back before the peer can see the close, so that its next
    // connection finds the room.
    releaseDescriptors();
    if (socket_.is_open()) {
      asio::error_code ignored;
      timer_.cancel();
      socket_.close(ignored);
    } else {
      ::close(fd_);
    }
    fd_ = -1;
    if (entry_) usage_->forget(*entry_);
  }

  // Gives back up to `count` of the descriptors it holds; how many it gave.
  int giveBack(int count) {
    int held = held_.load();
    while (held > 0 && !held_.compare_exchange_weak(held, held - std::min(held, count))) {
    }
    int given = std::min(std::max(held, 0), count);
    usage_->descriptors.fetch_sub(static_cast<size_t>(given));
    return given;
  }

  // Chosen to make room while in phase `seen`, its `given` descriptors given
  // back at once: closes unless it has moved on since, in which case it
  // takes them again and is listed again.
  void evict(Phase seen, int given) {
    onOwnThread();
    if (phase_ == Phase::closed) return;
    if (phase_ == seen) return close();
    usage_->descriptors.fetch_add(static_cast<size_t>(given));
    held_.fetch_add(given);
    usage_->enrollAgain(*entry_, shared_from_this());
  }

 private:
  void onOwnThread() const { QUORVIN_DCHECK(io_.get_executor().running_in_this_thread()); }
  void moveTo(Phase next) {
    QUORVIN_DCHECK(next >= phase_.load());
    phase_ = next;
  }
  void releaseDescriptors() { giveBack(INT_MAX); }
  void releaseBody() {
    usage_->bodyBytes.fetch_sub(bodyHeld_);
    bodyHeld_ = 0;
  }
  void noteTaken() { lastTaken_ = Clock::now().time_since_epoch().count(); }

  // The descriptor in the context's reactor, for a wait; false when it
  // cannot be (the connection is then closed).
  bool watched() {
    if (socket_.is_open()) return true;
    asio::error_code error;
    socket_.assign(tcp::v4(), fd_, error);
    if (error) {
      close();
      return false;
    }
    return true;
  }

  // When the connection gives up: while reading, after a silence of the idle
  // time or at the deadline of the head (then of the body); while writing,
  // when the peer has taken nothing for the write time-out; at the end of a
  // linger.
  Clock::time_point giveUpAt() const {
    if (phase_ == Phase::lingering) return lingerUntil_;
    if (phase_ == Phase::writing) return lastTaken() + server_.limits.writeTimeout;
    return std::min(quietSince_ + server_.limits.idleTimeout, readBy_);
  }

  // Closes the connection when it gives up; armed for each wait of the
  // phase, renewed when it ends early (receives and sends only move the times).
  void armTimer() {
    if (timerPhase_ == phase_) return;
    timerPhase_ = phase_;
    waitTimer();
  }
  void waitTimer() {
    timer_.expires_at(giveUpAt());
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (error || self->phase_ == Phase::handling || self->phase_ == Phase::closed) return;
      if (self->timerPhase_ != self->phase_) return;
      if (Clock::now() < self->giveUpAt()) return self->waitTimer();
      self->close();
    });
  }

  // Waits until the peer has sent more, then reads it.
  void receive() {
    if (!watched()) return;
    armTimer();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& error) {
      if (error) return self->close();
      if (self->phase_ != Phase::receiving && self->phase_ != Phase::lingering) return;
      self->readNow();
    });
  }

  // Reads what the peer has sent into the context's scratch buffer until
  // the request is whole or nothing more has come; a peer that keeps sending
  // is read on in a later turn, so the context's other connections get theirs.
  void readNow() {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      ssize_t n;
      do {
        n = ::read(fd_, scratch_, kReceiveSize);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return receive();
      if (!received(n < 0, n < 0 ? 0 : static_cast<size_t>(n))) return;
    }
    asio::post(io_, [self = shared_from_this()] {
      if (self->phase_ == Phase::receiving || self->phase_ == Phase::lingering) self->readNow();
    });
  }

  // Takes `n` bytes just read (0: the peer finished sending); true when more
  // are wanted.
  bool received(bool failed, size_t n) {
    if (phase_ == Phase::lingering) {
      if (failed || n == 0) close();
      return !failed && n != 0;  // dropped
    }
    if (failed) {
      close();
      return false;
    }
    // The end of the peer's data means it has sent its whole request.
    const bool peerFinished = n == 0;
    // Bytes beyond the body are never kept.
    size_t keep = n;
    if (head_) keep = std::min(keep, bodyStart_ + static_cast<size_t>(head_->contentLength) - buffer_.size());
    buffer_.append(scratch_, keep);
    quietSince_ = Clock::now();
    return examine(peerFinished);
  }

  // Looks for a complete request in what has been received so far; true
  // when more bytes are wanted.
  bool examine(bool peerFinished) {
    if (!head_) {
      size_t end = buffer_.find("\r\n\r\n", searched_ >= 3 ? searched_ - 3 : 0);
      if (end == std::string::npos) {
        searched_ = buffer_.size();
        // A blank line found later would end a head over the limit.
        if (buffer_.size() >= wire::kMaxHead + 4) return refuseTooLarge();
        if (!peerFinished) return true;
        close();
        return false;
      }
      if (end > wire::kMaxHead) return refuseTooLarge();
      std::optional<Head> head = wire::parseHead(std::string_view(buffer_).substr(0, end));
      if (!head) {
        close();
        return false;
      }
      origin_ = &wire::answerOrigin(head->request, server_.origin, server_.originByName);
      // Judged before any byte of the body is kept.
      if (!wire::addressedToUs(head->request, server_.port)) {
        refuse(Response::json({{"error", "forbidden"}}, 403));
        return false;
      }
      if (head->contentLength > wire::kMaxBody ||
          !usage_->holdBody(head->contentLength, server_.limits.maxBodyBytesHeld))
        return refuseTooLarge();
      bodyHeld_ = head->contentLength;
      bodyStart_ = end + 4;
      head_ = std::move(head);
      readBy_ = Clock::now() + bodyTime(head_->contentLength);
      // A new deadline: the wait for the body's bytes is timed afresh.
      timerPhase_.reset();
      buffer_.resize(std::min(buffer_.size(), bodyStart_ + static_cast<size_t>(head_->contentLength)));
      // One allocation for the whole request, never doubled as it grows.
      buffer_.reserve(bodyStart_ + static_cast<size_t>(head_->contentLength));
    }
    size_t available = buffer_.size() - bodyStart_;
    if (static_cast<int64_t>(available) < head_->contentLength && !peerFinished) return true;
    Request request = std::move(head_->request);
    // The body is cut out of the buffer in place rather than copied.
    buffer_.erase(0, bodyStart_);
    request.body = std::move(buffer_);
    buffer_ = std::string();
    dispatch(std::move(request));
    return false;
  }

  // The time a body of `length` bytes is given after its head.
  Clock::duration bodyTime(int64_t length) const {
    int64_t rate = std::max<int64_t>(server_.limits.minBodyRate, 1);
    return server_.limits.bodyDeadline + std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate);
  }

  bool refuseTooLarge() {
    refuse(Response::json({{"error", "request too large"}}, 400));
    return false;
  }

  // Answers without reading the request on, then drops what follows.
  void refuse(Response response) {
    lingerAfterAnswer_ = true;
    answer(std::move(response));
  }

  void dispatch(Request request) {
    moveTo(Phase::handling);
    if (socket_.is_open()) timer_.cancel();
    if (auto range = request.headers.find("range"); range != request.headers.end()) range_ = range->second;

    uint64_t id;
    {
      MutexLock lock(server_.waiting->mutex);
      id = server_.waiting->nextID++;
      server_.waiting->byID.emplace(id, shared_from_this());
    }
    auto reply = std::make_shared<Reply>(server_.waiting, id);
    try {
      server_.handler(std::move(request), [reply](Response response) { reply->deliver(std::move(response)); });
    } catch (const std::exception& error) {
      // Said in the answer; the handler logs what it knows itself.
      reply->deliver(Response::json({{"error", error.what()}}, 500));
    } catch (...) {
      // Said in the answer; nothing more is known to log.
      reply->deliver(Response::json({{"error", "handler failed"}}, 500));
    }
  }

  // Head and body as the peer takes them, then the connection ends.
  void sendWhole(std::string head, std::string_view body) {
    headOut_ = std::move(head);
    unsent_ = {headOut_, body};
    afterSent_ = lingerAfterAnswer_ ? &Connection::linger : &Connection::close;
    sendUnsent();
  }

  // As much of what is left of `unsent_` as the socket takes, then again each
  // time it takes more; `afterSent_` once all is gone. `more` says that more
  // bytes follow at once (a file's), so the kernel may hold these back for them.
  void sendUnsent() {
    for (;;) {
      iovec pieces[2];
      int count = 0;
      for (std::string_view piece : unsent_) {
        if (piece.empty()) continue;
        pieces[count].iov_base = const_cast<char*>(piece.data());
        pieces[count].iov_len = piece.size();
        ++count;
      }
      if (count == 0) return (this->*afterSent_)();
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<size_t>(count);
      const int flags = MSG_NOSIGNAL | (afterSent_ == &Connection::pump ? MSG_MORE : 0);
      ssize_t n;
      do {
        n = ::sendmsg(fd_, &message, flags);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return whenWritable(&Connection::sendUnsent);
      if (n < 0) return close();
      noteTaken();
      size_t sent = static_cast<size_t>(n);
      for (std::string_view& piece : unsent_) {
        size_t used = std::min(sent, piece.size());
        piece.remove_prefix(used);
        sent -= used;
      }
    }
  }

  void whenWritable(void (Connection::*next)()) {
    if (!watched()) return;
    armTimer();
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), next](const asio::error_code& error) {
      if (error) return self->close();
      if (self->phase_ != Phase::writing) return;
      ((*self).*next)();
    });
  }

  // After a refusal the rest of what the peer sends is read and dropped for a
  // while, so that closing does not reset the connection before the peer has
  // read the answer.
  void linger() {
    moveTo(Phase::lingering);
    ::shutdown(fd_, SHUT_WR);
    lingerUntil_ = Clock::now() + std::min<Clock::duration>(kLinger, server_.limits.idleTimeout);
    buffer_ = std::string();
    receive();
  }

  void sendFile(const std::filesystem::path& path, const std::string& type, bool cached);
  void pump();

  Server& server_;
  const std::shared_ptr<Usage> usage_;
  std::optional<uint64_t> entry_;  // in usage_->entries
  asio::io_context& io_;
  int fd_;                           // the connection; owned by socket_ once it is open
  tcp::socket socket_;               // opened on fd_ for the first wait
  asio::steady_timer timer_;
  std::optional<Phase> timerPhase_;  // the phase the timer was armed for
  char* const scratch_;              // the context's, kReceiveSize bytes
  Clock::time_point quietSince_;     // the last receive
  Clock::time_point readBy_;         // the head's deadline, then the body's
  Clock::time_point lingerUntil_;
  std::atomic<Phase> phase_{Phase::receiving};
  std::atomic<Clock::rep> lastTaken_{0};  // when the peer last took bytes of the answer
  std::atomic<int> held_{1};              // counted in usage_->descriptors: the socket, then file_ too
  int64_t bodyHeld_ = 0;                  // taken from usage_->bodyBytes
  std::string buffer_;                    // everything kept so far
  size_t searched_ = 0;                   // bytes already searched for the blank line
  std::optional<Head> head_;              // once the blank line has come
  size_t bodyStart_ = 0;
  std::optional<std::string> range_;
  const std::string* origin_ = &server_.origin;  // named in the answer
  bool lingerAfterAnswer_ = false;
  std::optional<Response> response_;  // kept while its bytes are written
  std::string headOut_;
  std::string body_;
  std::array<std::string_view, 2> unsent_;  // of headOut_ and the body
  void (Connection::*afterSent_)() = &Connection::close;
  FileDescriptor file_{-1};
  int64_t offset_ = 0;
  int64_t remaining_ = 0;
};

std::optional<Usage::Victim> Usage::takeVictim(Clock::duration stalled, const Connection* asking) {
  const Clock::time_point stalledBefore = Clock::now() - stalled;
  MutexLock lock(mutex);
  auto longest = entries.end();
  Clock::time_point longestSince = stalledBefore;
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    if (entry->second.connection == asking) continue;
    Phase phase = entry->second.connection->phase();
    if (phase == Phase::receiving || phase == Phase::lingering) {
      if (auto connection = entry->second.owner.lock()) {
        entries.erase(entry);
        int given = connection->giveBack(INT_MAX);
        return Victim{std::move(connection), phase, given};
      }
    } else if (phase == Phase::writing && entry->second.connection->lastTaken() <= longestSince) {
      longestSince = entry->second.connection->lastTaken();
      longest = entry;
    }
  }
  if (longest == entries.end()) return std::nullopt;
  std::shared_ptr<Connection> connection = longest->second.owner.lock();
  entries.erase(longest);
  if (!connection) return std::nullopt;
  int given = connection->giveBack(INT_MAX);
  return Victim{std::move(connection), Phase::writing, given};
}

void Connection::answer(Response response) {
  onOwnThread();
  if (phase_ == Phase::closed) return;
  // Stamped first, so that a writer is never seen without its time.
  noteTaken();
  moveTo(Phase::writing);
  // The handler is done with the body.
  releaseBody();
  response_ = std::move(response);
  const auto& value = response_->value();
  if (auto* json = std::get_if<Response::JSON>(&value)) {
    body_ = wire::serialized(json->value);
    sendWhole(wire::answerHead(json->status, "application/json", static_cast<int64_t>(body_.size()), *origin_,
                               wire::kNotCachedLines),
              body_);
  } else if (auto* data = std::get_if<Response::Data>(&value)) {
    sendWhole(wire::answerHead(data->status, data->type, static_cast<int64_t>(data->bytes.size()), *origin_,
                               data->cache ? wire::kCachedLines : wire::kNotCachedLines),
              data->bytes);
  } else if (auto* empty = std::get_if<Response::Empty>(&value)) {
    sendWhole(wire::answerHead(empty->status, "application/json", 0, *origin_, ""), {});
  } else if (auto* file = std::get_if<Response::File>(&value)) {
    sendFile(file->path, file->type, false);
  } else {
    const auto& picture = std::get<Response::CachedFile>(value);
    sendFile(picture.path, picture.type, true);
  }
}

// A streamed file (`cached` false): byte ranges honoured, not to be kept, 404
// {"error":"not found"} when it cannot be opened. A file the client may keep
// (`cached`): always whole, with the head of a kept picture, 404 with an
// empty body when it cannot be opened.
void Connection::sendFile(const std::filesystem::path& path, const std::string& type, bool cached) {
  // The file's descriptor counts against the limit like a connection's.
  if (!server_.takeDescriptor(this)) {
    static constexpr std::string_view kBusy = R"({"error":"busy"})";
    return sendWhole(wire::answerHead(503, "application/json", kBusy.size(), *origin_, ""), kBusy);
  }
  held_.fetch_add(1);
  // Non-blocking open, so that a fifo cannot hold the thread; only regular
  // files are served, never through a link at the path's last component.
  file_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat info {};
  if (file_.get() < 0 || ::fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    file_.reset();
    giveBack(1);
    if (cached) return sendWhole(wire::answerHead(404, "application/json", 0, *origin_, ""), {});
    static constexpr std::string_view kNotFound = R"({"error":"not found"})";
    return sendWhole(wire::answerHead(404, "application/json", kNotFound.size(), *origin_, ""), kNotFound);
  }
  int64_t size = info.st_size;
  if (cached) {
    offset_ = 0;
    remaining_ = size;
    headOut_ = wire::answerHead(200, type, remaining_, *origin_, wire::kCachedLines);
  } else {
    Window window = wire::fileWindow(range_, size);
    std::string extra = "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n";
    if (window.partial) {
      extra += "Content-Range: bytes " + std::to_string(window.start) + "-" + std::to_string(window.end) + "/" +
               std::to_string(size) + "\r\n";
    }
    offset_ = window.start;
    remaining_ = std::max<int64_t>(window.end - window.start + 1, 0);
    headOut_ = wire::answerHead(window.partial ? 206 : 200, type, remaining_, *origin_, extra);
  }
  unsent_ = {headOut_, {}};
  afterSent_ = &Connection::pump;
  sendUnsent();
}

// The kernel copies at most one chunk from the file to the socket each time
// the socket takes more, so no byte of the file is held here.
void Connection::pump() {
  for (;;) {
    if (remaining_ < 1) return close();
    off_t offset = offset_;
    ssize_t n = sendFileSegment(fd_, file_.get(), &offset, std::min(remaining_, kChunk));
    if (n < 0 && errno == EAGAIN) return whenWritable(&Connection::pump);
    // A file cut short ends the answer as well as a failed send.
    if (n <= 0) return close();
    noteTaken();
    offset_ += n;
    remaining_ -= n;
  }
}

void Reply::deliver(std::optional<Response> response) {
  MutexLock lock(waiting_->mutex);
  if (!waiting_->open) return;
  auto found = waiting_->byID.find(id_);
  if (found == waiting_->byID.end()) return;  // answered already
  std::shared_ptr<Connection> connection = std::move(found->second);
  waiting_->byID.erase(found);
  // Posted under the lock, so the server cannot be torn down in between.
  asio::post(connection->executor(), [connection, response = std::move(response)]() mutable {
    if (response) {
      connection->answer(std::move(*response));
    } else {
      connection->close();
    }
  });
}

std::vector<std::unique_ptr<Server::Context>> makeContexts() {
  std::vector<std::unique_ptr<Server::Context>> contexts;
  for (int i = 0; i < kContexts; ++i) contexts.push_back(std::make_unique<Server::Context>());
  return contexts;
}

HTTPServer::Limits withDefaults(HTTPServer::Limits limits) {
  if (limits.maxDescriptors == 0) limits.maxDescriptors = HTTPServer::defaultMaxDescriptors();
  return limits;
}

Server::Server(uint16_t port, HTTPServer::Handler handler, HTTPServer::Limits limits)
    : contexts(makeContexts()), handler(std::move(handler)), limits(withDefaults(limits)) {
  tcp::acceptor& first = contexts[0]->listener;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::error_code error;
  first.open(endpoint.protocol(), error);
  if (!error) first.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) first.bind(endpoint, error);
  if (!error) first.listen(asio::socket_base::max_listen_connections, error);
  if (!error) this->port = first.local_endpoint(error).port();
  // Accepted connections come without waiting, and are themselves non-blocking.
  if (!error) first.non_blocking(true, error);
  // The other contexts wait on descriptors of their own for the same listener.
  for (size_t i = 1; i < contexts.size() && !error; ++i) {
    const int copy = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      error = asio::error_code(errno, asio::system_category());
      break;
    }
    contexts[i]->listener.assign(tcp::v4(), copy, error);
    if (error) ::close(copy);
  }
  if (error)
    throw HTTPServer::ListenError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message());
  ::fcntl(first.native_handle(), F_SETFD, FD_CLOEXEC);
  auto& address = reinterpret_cast<sockaddr_in&>(local);
  address.sin_family = AF_INET;
  address.sin_port = htons(this->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  origin = "http://127.0.0.1:" + std::to_string(this->port);
  originByName = "http://localhost:" + std::to_string(this->port);
  for (auto& context : contexts) whenAcceptable(*context);
  // A peer gone away while a file is sent raises SIGPIPE in the thread that
  // sends: blocked in the server's threads, and taken there (sendFileSegment).
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  try {
    for (auto& context : contexts) threads.emplace_back([&io = context->io] { io.run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    stopThreads();
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Server::~Server() {
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> unanswered;
  {
    MutexLock lock(waiting->mutex);
    waiting->open = false;
    unanswered.swap(waiting->byID);
  }
  stop();
  stopThreads();
  // Their sockets close here, while the context they belong to still exists.
  unanswered.clear();
}

void Server::stopThreads() {
  for (auto& context : contexts) context->io.stop();
  for (auto& thread : threads) thread.join();
}

void Server::whenAcceptable(Context& context) {
  MutexLock lock(acceptorMutex);
  if (!listening) return;
  context.listener.async_wait(tcp::acceptor::wait_read, [this, &context](const asio::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    accept(context);
  });
}

void Server::accept(Context& context) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage remote{};
    socklen_t size = sizeof remote;
    int fd, error = 0;
    {
      MutexLock lock(acceptorMutex);
      if (!listening) return;
      fd = ::accept4(context.listener.native_handle(), reinterpret_cast<sockaddr*>(&remote), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) error = errno;
      if (fd < 0 && error != EINTR && error != ECONNABORTED && error != EAGAIN && error != EWOULDBLOCK) {
        // Out of descriptors or memory: try again shortly instead of spinning.
        context.acceptRetry.expires_after(std::chrono::milliseconds(100));
        context.acceptRetry.async_wait([this, &context](const asio::error_code& waitError) {
          if (!waitError) whenAcceptable(context);
        });
        return;
      }
    }
    if (fd < 0) {
      // None is waiting now (another context may have taken it).
      if (error == EAGAIN || error == EWOULDBLOCK) return whenAcceptable(context);
      continue;
    }
    if (!takeDescriptor()) {
      // With no room to be made, the newest goes; those already served keep their turn.
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(*this, context, fd);
    connection->enroll();
    connection->start(remote);
  }
  // More may be waiting, of which the listener tells no more: taken in the next turn.
  asio::post(context.io, [this, &context] { accept(context); });
}

bool Server::takeDescriptor(const Connection* asking) {
  QUORVIN_DCHECK(onServerThread());
  if (usage->descriptors.fetch_add(1) < limits.maxDescriptors) return true;
  // Past the limit for as long as the one chosen takes to close.
  if (std::optional<Usage::Victim> victim = usage->takeVictim(limits.stalledAnswer, asking)) {
    auto executor = victim->connection->executor();
    asio::post(executor, [victim = std::move(*victim)] { victim.connection->evict(victim.seen, victim.given); });
    return true;
  }
  usage->descriptors.fetch_sub(1);
  return false;
}

// Another account must not reach what the agent may read for its own: the
// catalog, the user's files, the folders it is told to index.
bool Server::servesPeer(int socket, const sockaddr_storage& remote) {
  try {
    const uint32_t account =
        limits.peerAccount ? limits.peerAccount(socket) : peerAccounts.peerBetween(local, remote);
    return account == ownAccount || account == 0;
  } catch (const PeerAccounts::LookupError& e) {
    log(std::string("akun di ujung lain sambungan tidak diketahui (") + e.what() + ") — sambungan ditolak");
    return false;
  }
}

void Server::stop() {
  MutexLock lock(acceptorMutex);
  listening = false;
  asio::error_code ignored;
  for (auto& context : contexts) {
    context->listener.close(ignored);
    context->acceptRetry.cancel();
  }
}

}  // namespace

std::optional<int64_t> HTTPServer::Request::intValue(const std::string& name) const {
  auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return parseInteger(found->second);
}

std::optional<HTTPServer::Head> HTTPServer::parseHead(std::string_view bytes) { return wire::parseHead(bytes); }

bool HTTPServer::addressedToUs(const Request& request, uint16_t port) { return wire::addressedToUs(request, port); }

HTTPServer::Window HTTPServer::fileWindow(const std::optional<std::string>& range, int64_t size) {
  return wire::fileWindow(range, size);
}

size_t HTTPServer::defaultMaxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxDescriptors;
  rlim_t spare = limit.rlim_cur > kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : 0;
  return std::clamp(static_cast<size_t>(spare), kMinDescriptors, kMaxDescriptors);
}

struct HTTPServer::Impl {
  Impl(uint16_t port, Handler handler, Limits limits) : server(port, std::move(handler), limits) {}
  Server server;
};

HTTPServer::HTTPServer(uint16_t port, Handler handler) : HTTPServer(port, std::move(handler), Limits{}) {}

HTTPServer::HTTPServer(uint16_t port, Handler handler, Limits limits)
    : impl_(std::make_unique<Impl>(port, std::move(handler), limits)) {}

HTTPServer::~HTTPServer() = default;

uint16_t HTTPServer::port() const { return impl_->server.port; }

}  // namespace quorvin
