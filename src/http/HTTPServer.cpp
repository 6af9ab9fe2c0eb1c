#include "http/HTTPServer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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
#include <map>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/PeerAccounts.h"
#include "platform/PlainText.h"
#include "platform/UnicodeText.h"

namespace quorvin {
namespace {

using asio::ip::tcp;
using Request = HTTPServer::Request;
using Response = HTTPServer::Response;

constexpr size_t kMaxHead = 64 * 1024;                     // bytes before the blank line
constexpr int64_t kMaxBody = 256LL * 1024 * 1024;          // Content-Length
constexpr size_t kReceiveSize = 64 * 1024;                 // one receive
constexpr int64_t kChunk = 1024 * 1024;                    // one file chunk in flight
constexpr int64_t kOpenRangeWindow = 8 * 1024 * 1024 - 1;  // added to an open range's start
constexpr auto kLinger = std::chrono::seconds(2);          // reading on after a refusal
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMinConnections = 16;
// Descriptors left to the rest of the agent: the catalog, models, thumbnails,
// folder walks and watches, child processes.
constexpr rlim_t kReservedDescriptors = 256;

// ---- Text rules of the wire format ----------------------------------------

// Splits at `separator`, at most `maxSplits` times; with `omitEmpty` empty
// pieces are dropped and do not count as splits.
std::vector<std::string_view> split(std::string_view text, char separator, size_t maxSplits = SIZE_MAX,
                                    bool omitEmpty = true) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size() && pieces.size() < maxSplits; ++i) {
    if (text[i] != separator) continue;
    if (i > start || !omitEmpty) pieces.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (start < text.size() || !omitEmpty) pieces.push_back(text.substr(start));
  return pieces;
}

// Absent when a "%" is not followed by two hex digits or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "OK";
  }
}

// ---- Requests --------------------------------------------------------------

using Head = HTTPServer::Head;

// The head (the bytes before the blank line) as a request, or absent when it
// is malformed: no line, a request line of fewer than two words, or a target
// made only of "?".
std::optional<Head> parseHead(std::string_view bytes) {
  std::string text = wellFormedUTF8(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  if (lines.empty()) return std::nullopt;
  auto words = split(lines[0], ' ');
  if (words.size() < 2) return std::nullopt;
  auto target = split(words[1], '?', 1);
  if (target.empty()) return std::nullopt;

  Head head;
  Request& request = head.request;
  request.method = words[0];
  request.path = target[0];
  if (target.size() == 2) {
    for (std::string_view pair : split(target[1], '&')) {
      auto parts = split(pair, '=', 1);
      if (parts.empty()) continue;
      std::string value;
      if (parts.size() == 2) {
        std::string spaced(parts[1]);
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        value = percentDecoded(spaced).value_or(std::string(parts[1]));
      }
      request.query[std::string(parts[0])] = std::move(value);
    }
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(lines[i].substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), lowerASCII);
    request.headers[name] = trimmedSpaces(lines[i].substr(colon + 1));
  }
  if (auto length = request.headers.find("content-length"); length != request.headers.end())
    head.contentLength = std::max<int64_t>(parseInteger(length->second).value_or(0), 0);
  return head;
}

// Only requests that name this agent as their host, and that come from its
// own page when they say where they come from, are served: another web site
// open in the user's browser can neither read nor change anything. A browser
// sends no Origin with a plain link or picture, but it tells another site's
// request by "Sec-Fetch-Site"; programs that send none are served.
bool addressedToUs(const Request& request, uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  auto host = request.headers.find("host");
  if (host == request.headers.end()) return false;
  if (!equalIgnoringCase(host->second, "127.0.0.1" + suffix) && !equalIgnoringCase(host->second, "localhost" + suffix))
    return false;
  if (auto site = request.headers.find("sec-fetch-site"); site != request.headers.end()) {
    if (equalIgnoringCase(site->second, "cross-site") || equalIgnoringCase(site->second, "same-site")) return false;
  }
  auto origin = request.headers.find("origin");
  return origin == request.headers.end() || equalIgnoringCase(origin->second, "http://127.0.0.1" + suffix) ||
         equalIgnoringCase(origin->second, "http://localhost" + suffix);
}

// The allowed origin an answer names: the agent's own by "localhost" when the
// request came from there, else its own by address.
const std::string& answerOrigin(const Request& request, const std::string& byAddress, const std::string& byName) {
  auto origin = request.headers.find("origin");
  return origin != request.headers.end() && equalIgnoringCase(origin->second, byName) ? byName : byAddress;
}

// ---- Answers ---------------------------------------------------------------

std::string answerHead(int status, std::string_view type, int64_t length, std::string_view origin,
                       std::string_view extraLines) {
  std::string head;
  head.reserve(200);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reasonPhrase(status));
  head.append("\r\nContent-Type: ").append(type);
  head.append("\r\nContent-Length: ").append(std::to_string(length));
  head.append("\r\nAccess-Control-Allow-Origin: ").append(origin);
  head.append("\r\nConnection: close\r\n");
  head.append(extraLines);
  head.append("\r\n");
  return head;
}

// Compact JSON; a top level that is neither object nor array, or a value
// that cannot be written, gives "{}". Non-finite numbers are written as null
// and bytes that are not UTF-8 are replaced.
std::string serialized(const nlohmann::ordered_json& value) {
  if (!value.is_object() && !value.is_array()) return "{}";
  try {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

using Window = HTTPServer::Window;

Window fileWindow(const std::optional<std::string>& range, int64_t size) {
  Window window{0, size - 1, false};
  // An empty file has no byte to name: it goes out whole (and empty).
  if (!range || range->rfind("bytes=", 0) != 0 || size == 0) return window;
  auto pieces = split(std::string_view(*range).substr(6), '-', SIZE_MAX, false);
  bool hasLast = false;
  int64_t last = 0;
  if (pieces.size() > 1) {
    if (auto value = parseInteger(pieces[1])) {
      hasLast = true;
      last = *value;
    }
  }
  if (pieces[0].empty() && hasLast && last > 0) {
    window.start = std::max<int64_t>(size - last, 0);  // the last N bytes
    window.end = size - 1;
  } else {
    window.start = std::min(parseInteger(pieces[0]).value_or(0), std::max<int64_t>(size - 1, 0));
    window.end = hasLast ? std::min(last, size - 1) : std::min(window.start + kOpenRangeWindow, size - 1);
  }
  window.partial = true;
  return window;
}

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// sendfile(2) without the SIGPIPE that a peer gone away raises: the signal is
// held back for the call and taken if it came.
ssize_t sendFileSegment(int socket, int file, off_t* offset, int64_t count) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ssize_t n;
  do {
    n = ::sendfile(socket, file, offset, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  int error = errno;
  if (n < 0 && error == EPIPE) {
    timespec none{0, 0};
    ::sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// ---- Server and connections --------------------------------------------------

class Connection;

// Where a connection is: reading its request, waiting for its handler,
// writing the answer, draining what follows a refusal, or closed.
enum class Phase { receiving, handling, writing, lingering, closed };

using Clock = std::chrono::steady_clock;

// What all connections share of the limits: shared with each connection, so
// that a connection ending after the server still finds it.
struct Usage {
  std::atomic<size_t> descriptors{0};  // connections accepted and not closed, and their answers' files
  std::atomic<int64_t> bodyBytes{0};   // Content-Length of the requests being read or handled

  // Takes `bytes` of the body allowance; false when that would pass `limit`.
  bool holdBody(int64_t bytes, int64_t limit) {
    int64_t held = bodyBytes.load();
    do {
      if (bytes > limit - held) return false;
    } while (!bodyBytes.compare_exchange_weak(held, held + bytes));
    return true;
  }

  // The open connections in the order they were accepted, from which one is
  // chosen to make room. A connection leaves it first thing in its
  // destructor, so one listed is whole while `mutex` is held.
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
  void accept();
  void stop();
  void stopThreads();
  // Takes one descriptor of the limit, making room when it is reached (never
  // by closing `asking`); false when there is none to be had.
  bool takeDescriptor(const Connection* asking = nullptr);
  // Whether the account at the other end of `socket` is served.
  bool servesPeer(int socket);

  // One context per thread, each connection on one of them; first, so they
  // go last, with the connections their queues hold.
  struct Context {
    asio::io_context io{1};
    // Keeps the thread running while its connections wait for their
    // handlers with nothing else to do.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
    // Every receive of the context's connections reads here first, so a
    // connection holds no more than what it has sent.
    std::unique_ptr<char[]> scratch{new char[kReceiveSize]};
  };
  std::vector<std::unique_ptr<Context>> contexts;
  size_t nextContext QUORVIN_GUARDED_BY(acceptorMutex) = 0;  // for the next connection; by the accepting step only
  Mutex acceptorMutex;
  tcp::acceptor acceptor QUORVIN_GUARDED_BY(acceptorMutex);
  asio::steady_timer acceptRetry QUORVIN_GUARDED_BY(acceptorMutex);
  const HTTPServer::Handler handler;
  const HTTPServer::Limits limits;
  uint16_t port = 0;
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
// Every step runs on the thread of its context, each one issued from the
// completion of the one before; only its phase and the time its peer last
// took bytes are read from other threads, when room is made.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket, char* scratch)
      : server_(server),
        usage_(server.usage),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        scratch_(scratch) {}
  ~Connection() {
    if (entry_) usage_->forget(*entry_);
    releaseBody();
    releaseDescriptors();
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  Phase phase() const { return phase_; }
  Clock::time_point lastTaken() const { return Clock::time_point(Clock::duration(lastTaken_.load())); }

  // Listed for making room before any step runs.
  void enroll() { entry_ = usage_->enroll(shared_from_this()); }

  void start() {
    asio::error_code error;
    socket_.non_blocking(true, error);
    if (error) return close();
    quietSince_ = Clock::now();
    readBy_ = quietSince_ + server_.limits.headDeadline;
    if (!server_.servesPeer(socket_.native_handle())) return refuse(Response::json({{"error", "forbidden"}}, 403));
    armTimer();
    receive();
  }

  void answer(Response response);

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    asio::error_code ignored;
    timer_.cancel();
    file_.reset();
    // Given back before the peer can see the close, so that its next
    // connection finds the room.
    releaseDescriptors();
    socket_.close(ignored);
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
    if (phase_ == Phase::closed) return;
    if (phase_ == seen) return close();
    usage_->descriptors.fetch_add(static_cast<size_t>(given));
    held_.fetch_add(given);
    usage_->enrollAgain(*entry_, shared_from_this());
  }

 private:
  void releaseDescriptors() { giveBack(INT_MAX); }
  void releaseBody() {
    usage_->bodyBytes.fetch_sub(bodyHeld_);
    bodyHeld_ = 0;
  }
  void noteTaken() { lastTaken_ = Clock::now().time_since_epoch().count(); }

  // When the connection gives up: while reading, after a silence of the idle
  // time or at the deadline of the head (then of the body); while writing,
  // when the peer has taken nothing for the write time-out; at the end of a
  // linger.
  Clock::time_point giveUpAt() const {
    if (phase_ == Phase::lingering) return lingerUntil_;
    if (phase_ == Phase::writing) return lastTaken() + server_.limits.writeTimeout;
    return std::min(quietSince_ + server_.limits.idleTimeout, readBy_);
  }

  // Closes the connection when it gives up. Receives and sends only move the
  // times; the wait is renewed when it ends early.
  void armTimer() {
    timer_.expires_at(giveUpAt());
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (error || self->phase_ == Phase::handling || self->phase_ == Phase::closed) return;
      if (Clock::now() < self->giveUpAt()) return self->armTimer();
      self->close();
    });
  }

  // Waits until the peer has sent something, then reads it into the
  // context's scratch buffer.
  void receive() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& error) {
      if (error) return self->close();
      if (self->phase_ != Phase::receiving && self->phase_ != Phase::lingering) return;
      asio::error_code readError;
      size_t n = self->socket_.read_some(asio::buffer(self->scratch_, kReceiveSize), readError);
      if (readError == asio::error::would_block || readError == asio::error::try_again) return self->receive();
      self->received(readError, n);
    });
  }

  void received(const asio::error_code& error, size_t n) {
    if (phase_ == Phase::lingering) {
      if (error) return close();
      return receive();  // dropped
    }
    // The end of the peer's data means it has sent its whole request.
    bool peerFinished = error == asio::error::eof;
    if (error && !peerFinished) return close();
    // Bytes beyond the body are never kept.
    size_t keep = n;
    if (head_) keep = std::min(keep, bodyStart_ + static_cast<size_t>(head_->contentLength) - buffer_.size());
    buffer_.append(scratch_, keep);
    quietSince_ = Clock::now();
    examine(peerFinished);
  }

  // Looks for a complete request in what has been received so far.
  void examine(bool peerFinished) {
    if (!head_) {
      size_t end = buffer_.find("\r\n\r\n", searched_ >= 3 ? searched_ - 3 : 0);
      if (end == std::string::npos) {
        searched_ = buffer_.size();
        // A blank line found later would end a head over the limit.
        if (buffer_.size() >= kMaxHead + 4) return refuseTooLarge();
        if (peerFinished) return close();
        return receive();
      }
      if (end > kMaxHead) return refuseTooLarge();
      std::optional<Head> head = parseHead(std::string_view(buffer_).substr(0, end));
      if (!head) return close();
      origin_ = &answerOrigin(head->request, server_.origin, server_.originByName);
      // Judged before any byte of the body is kept.
      if (!addressedToUs(head->request, server_.port)) return refuse(Response::json({{"error", "forbidden"}}, 403));
      if (head->contentLength > kMaxBody || !usage_->holdBody(head->contentLength, server_.limits.maxBodyBytesHeld))
        return refuseTooLarge();
      bodyHeld_ = head->contentLength;
      bodyStart_ = end + 4;
      head_ = std::move(head);
      readBy_ = Clock::now() + bodyTime(head_->contentLength);
      armTimer();
      buffer_.resize(std::min(buffer_.size(), bodyStart_ + static_cast<size_t>(head_->contentLength)));
      // One allocation for the whole request, never doubled as it grows.
      buffer_.reserve(bodyStart_ + static_cast<size_t>(head_->contentLength));
    }
    size_t available = buffer_.size() - bodyStart_;
    if (static_cast<int64_t>(available) < head_->contentLength && !peerFinished) return receive();
    Request request = std::move(head_->request);
    // The body is cut out of the buffer in place rather than copied.
    buffer_.erase(0, bodyStart_);
    request.body = std::move(buffer_);
    buffer_ = std::string();
    dispatch(std::move(request));
  }

  // The time a body of `length` bytes is given after its head.
  Clock::duration bodyTime(int64_t length) const {
    int64_t rate = std::max<int64_t>(server_.limits.minBodyRate, 1);
    return server_.limits.bodyDeadline + std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate);
  }

  void refuseTooLarge() { refuse(Response::json({{"error", "request too large"}}, 400)); }

  // Answers without reading the request on, then drops what follows.
  void refuse(Response response) {
    lingerAfterAnswer_ = true;
    answer(std::move(response));
  }

  void dispatch(Request request) {
    phase_ = Phase::handling;
    timer_.cancel();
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
      reply->deliver(Response::json({{"error", error.what()}}, 500));
    } catch (...) {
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

  // One send of what is left of `unsent_` each time the socket takes more;
  // `afterSent_` once all is gone.
  void sendUnsent() {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(unsent_[0]), asio::buffer(unsent_[1])};
    asio::error_code error;
    size_t n = socket_.write_some(buffers, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return whenWritable(&Connection::sendUnsent);
    if (error) return close();
    noteTaken();
    for (std::string_view& piece : unsent_) {
      size_t used = std::min(n, piece.size());
      piece.remove_prefix(used);
      n -= used;
    }
    if (unsent_[0].empty() && unsent_[1].empty()) return (this->*afterSent_)();
    whenWritable(&Connection::sendUnsent);
  }

  void whenWritable(void (Connection::*next)()) {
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
    phase_ = Phase::lingering;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = Clock::now() + std::min<Clock::duration>(kLinger, server_.limits.idleTimeout);
    armTimer();
    buffer_ = std::string();
    receive();
  }

  void sendFile(const Response::File& file);
  void pump();

  Server& server_;
  const std::shared_ptr<Usage> usage_;
  std::optional<uint64_t> entry_;  // in usage_->entries
  tcp::socket socket_;
  asio::steady_timer timer_;
  char* const scratch_;                // the context's, kReceiveSize bytes
  Clock::time_point quietSince_;       // the last receive
  Clock::time_point readBy_;           // the head's deadline, then the body's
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
  if (phase_ == Phase::closed) return;
  // Stamped first, so that a writer is never seen without its time.
  noteTaken();
  phase_ = Phase::writing;
  armTimer();
  // The handler is done with the body.
  releaseBody();
  response_ = std::move(response);
  const auto& value = response_->value();
  if (auto* json = std::get_if<Response::JSON>(&value)) {
    body_ = serialized(json->value);
    sendWhole(answerHead(json->status, "application/json", static_cast<int64_t>(body_.size()), *origin_,
                         "Cache-Control: no-store\r\n"),
              body_);
  } else if (auto* data = std::get_if<Response::Data>(&value)) {
    // Every 127.0.0.1 port is one site to a browser: without the Vary, a page
    // of another local server would be shown the cached picture instead of
    // its request reaching addressedToUs.
    sendWhole(answerHead(data->status, data->type, static_cast<int64_t>(data->bytes.size()), *origin_,
                         data->cache ? "Cache-Control: max-age=3600\r\nVary: Sec-Fetch-Site\r\n"
                                     : "Cache-Control: no-store\r\n"),
              data->bytes);
  } else if (auto* empty = std::get_if<Response::Empty>(&value)) {
    sendWhole(answerHead(empty->status, "application/json", 0, *origin_, ""), {});
  } else {
    sendFile(std::get<Response::File>(value));
  }
}

void Connection::sendFile(const Response::File& file) {
  // The file's descriptor counts against the limit like a connection's.
  if (!server_.takeDescriptor(this)) {
    static constexpr std::string_view kBusy = R"({"error":"busy"})";
    return sendWhole(answerHead(503, "application/json", kBusy.size(), *origin_, ""), kBusy);
  }
  held_.fetch_add(1);
  // Non-blocking open, so that a fifo cannot hold the thread; only regular
  // files are served, never through a link at the path's last component.
  file_.reset(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat info {};
  if (file_.get() < 0 || ::fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    file_.reset();
    giveBack(1);
    static constexpr std::string_view kNotFound = R"({"error":"not found"})";
    return sendWhole(answerHead(404, "application/json", kNotFound.size(), *origin_, ""), kNotFound);
  }
  int64_t size = info.st_size;
  Window window = fileWindow(range_, size);
  std::string extra = "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n";
  if (window.partial) {
    extra += "Content-Range: bytes " + std::to_string(window.start) + "-" + std::to_string(window.end) + "/" +
             std::to_string(size) + "\r\n";
  }
  offset_ = window.start;
  remaining_ = std::max<int64_t>(window.end - window.start + 1, 0);
  headOut_ = answerHead(window.partial ? 206 : 200, file.type, remaining_, *origin_, extra);
  unsent_ = {headOut_, {}};
  afterSent_ = &Connection::pump;
  sendUnsent();
}

// The kernel copies at most one chunk from the file to the socket each time
// the socket takes more, so no byte of the file is held here.
void Connection::pump() {
  if (remaining_ < 1) return close();
  off_t offset = offset_;
  ssize_t n = sendFileSegment(socket_.native_handle(), file_.get(), &offset, std::min(remaining_, kChunk));
  if (n < 0 && errno == EAGAIN) return whenWritable(&Connection::pump);
  // A file cut short ends the answer as well as a failed send.
  if (n <= 0) return close();
  noteTaken();
  offset_ += n;
  remaining_ -= n;
  if (remaining_ < 1) return close();
  whenWritable(&Connection::pump);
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
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<Server::Context>());
  return contexts;
}

HTTPServer::Limits withDefaults(HTTPServer::Limits limits) {
  if (limits.maxConnections == 0) limits.maxConnections = HTTPServer::defaultMaxConnections();
  return limits;
}

Server::Server(uint16_t port, HTTPServer::Handler handler, HTTPServer::Limits limits)
    : contexts(makeContexts()),
      acceptor(contexts[0]->io),
      acceptRetry(contexts[0]->io),
      handler(std::move(handler)),
      limits(withDefaults(limits)) {
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) this->port = acceptor.local_endpoint(error).port();
  if (error)
    throw HTTPServer::ListenError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message());
  setCloseOnExec(acceptor.native_handle());
  origin = "http://127.0.0.1:" + std::to_string(this->port);
  originByName = "http://localhost:" + std::to_string(this->port);
  accept();
  try {
    for (auto& context : contexts) threads.emplace_back([&io = context->io] { io.run(); });
  } catch (...) {
    stopThreads();
    throw;
  }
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

void Server::accept() {
  MutexLock lock(acceptorMutex);
  if (!acceptor.is_open()) return;
  Context& context = *contexts[nextContext++ % contexts.size()];
  acceptor.async_accept(context.io, [this, &context](const asio::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      setCloseOnExec(socket.native_handle());
      asio::error_code ignored;
      if (!takeDescriptor()) {
        // With no room to be made, the newest goes; those already served keep their turn.
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(*this, std::move(socket), context.scratch.get());
        connection->enroll();
        asio::dispatch(connection->executor(), [connection] { connection->start(); });
      }
    }
    if (!error || error == asio::error::connection_aborted) return accept();
    // Out of descriptors or memory: try again shortly instead of spinning.
    MutexLock lock(acceptorMutex);
    if (!acceptor.is_open()) return;
    acceptRetry.expires_after(std::chrono::milliseconds(100));
    acceptRetry.async_wait([this](const asio::error_code& waitError) {
      if (!waitError) accept();
    });
  });
}

bool Server::takeDescriptor(const Connection* asking) {
  if (usage->descriptors.fetch_add(1) < limits.maxConnections) return true;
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
bool Server::servesPeer(int socket) {
  try {
    const uint32_t account = limits.peerAccount ? limits.peerAccount(socket) : peerAccounts.peerOf(socket);
    return account == ownAccount || account == 0;
  } catch (const PeerAccounts::LookupError& e) {
    log(std::string("akun di ujung lain sambungan tidak diketahui (") + e.what() + ") — sambungan ditolak");
    return false;
  }
}

void Server::stop() {
  MutexLock lock(acceptorMutex);
  asio::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
}

}  // namespace

std::optional<int64_t> HTTPServer::Request::intValue(const std::string& name) const {
  auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return parseInteger(found->second);
}

std::optional<HTTPServer::Head> HTTPServer::parseHead(std::string_view bytes) { return quorvin::parseHead(bytes); }

bool HTTPServer::addressedToUs(const Request& request, uint16_t port) {
  return quorvin::addressedToUs(request, port);
}

HTTPServer::Window HTTPServer::fileWindow(const std::optional<std::string>& range, int64_t size) {
  return quorvin::fileWindow(range, size);
}

size_t HTTPServer::defaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  rlim_t spare = limit.rlim_cur > kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : 0;
  return std::clamp(static_cast<size_t>(spare), kMinConnections, kMaxConnections);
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

void HTTPServer::stop() { impl_->server.stop(); }

}  // namespace quorvin
