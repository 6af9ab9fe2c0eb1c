#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace quorvin {

// The agent's HTTP/1.1 listener on 127.0.0.1: one request per connection,
// handed to one handler, whose answer is written before the connection is
// closed. Files are streamed in 1 MiB chunks and honour byte ranges. Only
// connections of the agent's own account and root's are served (see
// Limits::peerAccount).
// The wire rules (request heads, limits, answer heads) are in HTTPWire.h.
// Lock: the table of connections waiting for their handler's answer and the
// table of open connections each have their own mutex, the counts of held
// descriptors and body bytes are atomics; every other step of a connection
// runs on the one thread that accepted it.
class HTTPServer {
 public:
  // One parsed request; never changed after it is built.
  struct Request {
    std::string method;                          // as sent
    std::string path;                            // up to the first "?", not decoded
    std::map<std::string, std::string> query;    // keys as sent, values decoded
    std::map<std::string, std::string> headers;  // lower-case names, trimmed values
    std::string body;                            // bytes

    // The query value read as a signed 64-bit decimal ("+" or "-", digits);
    // absent when missing, empty or not such a number.
    std::optional<int64_t> intValue(const std::string& name) const;
  };

  // What a handler answers.
  class Response {
   public:
    struct JSON {
      nlohmann::ordered_json value;
      int status;
    };
    struct Data {
      std::string bytes;
      std::string type;
      int status;
      bool cache;  // whether the client may keep it for an hour
    };
    struct File {
      std::filesystem::path path;
      std::string type;  // status 200 or 206, chosen by the server
    };
    struct Empty {
      int status;
    };
    // A file the client may keep for an hour (a picture), sent whole from
    // the server's thread, with the head of a cacheable `Data` answer; 404
    // with an empty body when it cannot be opened then.
    struct CachedFile {
      std::filesystem::path path;
      std::string type;
    };

    static Response json(nlohmann::ordered_json value, int status = 200) {
      return Response(JSON{std::move(value), status});
    }
    static Response data(std::string bytes, std::string type, int status, bool cache) {
      return Response(Data{std::move(bytes), std::move(type), status, cache});
    }
    static Response file(std::filesystem::path path, std::string type) {
      return Response(File{std::move(path), std::move(type)});
    }
    static Response empty(int status) { return Response(Empty{status}); }
    static Response cachedFile(std::filesystem::path path, std::string type) {
      return Response(CachedFile{std::move(path), std::move(type)});
    }

    const std::variant<JSON, Data, File, Empty, CachedFile>& value() const { return value_; }

   private:
    explicit Response(std::variant<JSON, Data, File, Empty, CachedFile> value) : value_(std::move(value)) {}
    std::variant<JSON, Data, File, Empty, CachedFile> value_;
  };

  // Answers the request; may be called later and from any thread. Only the
  // first call counts. Dropping every copy without a call closes the
  // connection without an answer.
  using Respond = std::function<void(Response)>;
  // Called once for each complete request, on one of the server's threads
  // (requests of different connections at the same time); it must not block:
  // it hands its work on (to the main loop, for one) and answers through
  // `respond`. A throw is answered 500 {"error": what()}.
  using Handler = std::function<void(Request request, Respond respond)>;

  // The listener could not be created (the port is taken, for example).
  class ListenError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // What the server allows its peers, so that none of them can starve the
  // others of time, descriptors or memory.
  struct Limits {
    // A connection that sends nothing this long while its request is read is closed.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // A connection whose head (up to the blank line) has not all come this
    // long after it was accepted is closed.
    std::chrono::milliseconds headDeadline = std::chrono::seconds(10);
    // Descriptors held at once: the connections and the files their answers
    // stream. Past it room is made by closing the oldest connection still
    // sending its request, else the answer that has waited longest for its
    // peer to read (see stalledAnswer); with neither, a new connection is
    // closed at once and a file answer is 503. 0: defaultMaxDescriptors().
    size_t maxDescriptors = 0;
    // Bytes of request bodies held at once over all connections; a request
    // whose Content-Length would pass it is answered 400 before its body is read.
    int64_t maxBodyBytesHeld = 512LL * 1024 * 1024;
    // A body that has not all come this long after its head, plus the time
    // its Content-Length takes at minBodyRate bytes a second, is closed.
    std::chrono::milliseconds bodyDeadline = std::chrono::seconds(10);
    int64_t minBodyRate = 256 * 1024;
    // An answer of which the peer takes no byte this long is closed.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // An answer of which the peer has taken no byte this long may be closed
    // to make room when the descriptors run out.
    std::chrono::milliseconds stalledAnswer = std::chrono::seconds(1);
    // Whose connections are served: the agent's own account's and root's.
    // A connection from any other account, or one whose account cannot be
    // told, is answered 403 before its request is read. This finds a peer's
    // account from the accepted socket and throws PeerAccounts::LookupError
    // when it cannot; empty: the kernel's socket table (PeerAccounts).
    std::function<uint32_t(int socket)> peerAccount = nullptr;
  };

  // The readers of a request's head, each on its own so that they can be
  // exercised without a connection.
  // A head: the request without its body, and the body's announced length.
  struct Head {
    Request request;
    int64_t contentLength = 0;
  };
  // The head (the bytes before the blank line) as a request, or absent when it
  // is malformed: no line, a request line of fewer than two words, or a target
  // made only of "?".
  static std::optional<Head> parseHead(std::string_view bytes);
  // Whether the request names this agent on `port` as its host and, when it
  // says where it comes from, comes from the agent's own page.
  static bool addressedToUs(const Request& request, uint16_t port);
  // The part of a file of `size` bytes that a "range" header asks for.
  struct Window {
    int64_t start = 0;
    int64_t end = 0;  // inclusive; below start for an empty window
    bool partial = false;
  };
  static Window fileWindow(const std::optional<std::string>& range, int64_t size);

  // The descriptors of the soft limit the agent does not keep for itself,
  // at least 16 and at most 4096.
  static size_t defaultMaxDescriptors();

  // Listens on 127.0.0.1:`port` (0: a free port) at once, with the default
  // limits or the given ones.
  HTTPServer(uint16_t port, Handler handler);
  HTTPServer(uint16_t port, Handler handler, Limits limits);
  // Closes the listener and every connection; answers given later are dropped.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The port listened on.
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin
