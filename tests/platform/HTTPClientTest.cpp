/*
 * Runs httpGet and httpPost against a one-connection server on the loopback address that replies
 * with raw bytes. A test builds a RawServer with a fixed answer, calls the client with its port,
 * then checks the parsed response, the request the server recorded, or the HTTPError thrown. The
 * server thread reads the whole request before it answers, so a client that has its answer can
 * compare the request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/HTTPClient.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

// Accepts one connection on 127.0.0.1, keeps the request it reads and writes
// the given bytes back, all at once or one byte at a time; "silent" writes
// nothing and holds the connection until the client gives up.
class RawServer {
 public:
  enum class Mode { whole, dribble, silent };

  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. The socket already listens before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept4 has not run yet.
  RawServer(std::string answer, Mode mode = Mode::whole) : answer_(std::move(answer)), mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept4 that no client ever reached; without it the join would hang. The
  // descriptor is closed only after the join, since the thread may still be using it.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  int port = 0;
  std::string request;  // complete once the client has its answer

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char chunk[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    // The 4 is the length of the blank-line marker that ends the head. Without a Content-Length,
    // want stays 0 and the head alone completes the request.
    while (headEnd == std::string::npos || request.size() < headEnd + 4 + want) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
      // Runs its body once, when the head is first complete; the marker may arrive split over two
      // reads, so the whole request is searched.
      if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        size_t at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". A match past headEnd belongs to the body and is
        // ignored.
        if (at != std::string::npos && at < headEnd) want = std::stoul(request.substr(at + 16));
      }
    }
    if (mode_ == Mode::silent) {
      ::recv(fd, chunk, sizeof chunk, 0);  // until the client closes
    } else if (mode_ == Mode::dribble) {
      // MSG_NOSIGNAL matters because a client may close before the last byte, as with a body
      // longer than its stated length; the send then fails instead of raising SIGPIPE.
      for (char c : answer_) ::send(fd, &c, 1, MSG_NOSIGNAL);
    } else {
      ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::string answer_;
  Mode mode_;
  int listener_ = -1;
  std::thread thread_;
};

// The body ends by length ("hello" cut to "he" at 2), by chunks, or when the connection closes.
// Chunk sizes are hexadecimal: 5 bytes, then A for the 10 of " world!!!!", with the extension and
// trailer left out of the body. An interim 100 is skipped for the 201 behind it.
TEST(HTTPClient, ReadsAnswersFramedEveryWay) {
  struct Case {
    const char* answer;
    int status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Name:  value \r\n\r\nhello", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n world!!!!\r\n0\r\nT: v\r\n\r\n",
       200, "hello world!!!!"},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n{\"error\":\"loading\"}", 503, "{\"error\":\"loading\"}"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    // Sent byte by byte, an answer can reach the parser split at awkward places, such as inside a
    // chunk size or between CR and LF.
    for (RawServer::Mode mode : {RawServer::Mode::whole, RawServer::Mode::dribble}) {
      RawServer server(c.answer, mode);
      HTTPResponse response = httpGet(server.port, "/health", 2s);
      EXPECT_EQ(response.status, c.status) << c.answer;
      EXPECT_EQ(response.body, c.body) << c.answer;
    }
  }
  // The header was sent as "X-Name:  value ", so this covers both the case-blind lookup and the
  // trimming of spaces.
  RawServer server(cases[0].answer);
  EXPECT_EQ(httpGet(server.port, "/", 2s).header("x-name"), "value");
}

TEST(HTTPClient, SendsOneRequestPerConnection) {
  {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    httpGet(server.port, "/health", 2s);
    EXPECT_EQ(server.request, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                                  "\r\nConnection: close\r\n\r\n");
  }
  {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The "ü" takes two bytes in UTF-8, so nine characters make a Content-Length of 10: bytes
    // count, not characters.
    httpPost(server.port, "/v1/chat/completions", "application/json", "{\"a\":\"ü\"}", 2s);
    EXPECT_EQ(server.request,
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                  "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"
                  "{\"a\":\"ü\"}");
  }
}

TEST(HTTPClient, FailuresAreErrors) {
  const char* broken[] = {
      "",                                                                            // closed without an answer
      "SSH-2.0-OpenSSH\r\n\r\n",                                                     // not HTTP
      "HTTP/1.1 2x0 OK\r\n\r\n",                                                     // no status code
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",                            // cut off
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",                               // bad length
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",  // bad chunk size
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",               // cut off in a chunk
      "HTTP/1.1 200 OK\r\nbroken header\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",  // cut off in the head
  };
  for (const char* answer : broken) {
    RawServer server(answer);
    EXPECT_THROW(httpGet(server.port, "/health", 2s), HTTPError) << answer;
  }
  {
    // Only the client's 100 ms timeout ends this exchange. Its closed connection then releases the
    // server's last recv, which lets the destructor join.
    RawServer server("", RawServer::Mode::silent);
    EXPECT_THROW(httpGet(server.port, "/health", 100ms), HTTPError);
  }
  EXPECT_THROW(httpGet(test::freePort(), "/health", 2s), HTTPError);  // nobody listening
  EXPECT_THROW(httpGet(0, "/health", 2s), HTTPError);
  // A space would end the request target early, and a CRLF would begin a new header line.
  EXPECT_THROW(httpGet(8080, "/a b", 2s), HTTPError);
  EXPECT_THROW(httpGet(8080, "/a\r\nX: y", 2s), HTTPError);
}

}  // namespace
}  // namespace quorvin
