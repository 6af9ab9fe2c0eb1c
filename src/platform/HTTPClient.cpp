/*
 * Sends one HTTP request over a fresh loopback TCP connection and returns the parsed answer.
 * httpGet and httpPost both go through exchange, which connects, sends, reads the head into a
 * buffer and then finds the body's end by chunk sizes, a declared length or the close of the
 * connection. The socket is non-blocking and one deadline, fixed at the start, is passed to each
 * step, so waiting happens in await alone. Bytes received beyond the head stay in the buffer and
 * become the start of the body.
 */
#include "platform/HTTPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/Files.h"

namespace quorvin {

namespace {

using Clock = std::chrono::steady_clock;

// Tested before each further read, so the buffer can pass this by up to one 16384-byte read.
constexpr size_t kMaxHead = 64 * 1024;
// Bounds the decoded body; the raw bytes of a chunked answer may take kMaxHead more for size lines
// and trailers.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// Waits until fd is ready for events; throws when the deadline passes first.
void await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds down to whole milliseconds, so less than one left already counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw HTTPError("timed out");
    pollfd p{fd, events, 0};
    // The one-second cap keeps the value within int. A poll that returns 0 just goes round again:
    // with 2500 ms left it waits about 1000, 1000 and 500 before the deadline test throws.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    // Errors and hang-ups make poll return a positive count too; the caller's next socket call
    // brings them to light.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throw HTTPError(std::string("poll: ") + std::strerror(errno));
  }
}

void connectLoopback(FileDescriptor& socket, int port, Clock::time_point deadline) {
  socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) throw HTTPError(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
  // An interrupted connect carries on in the background just like one in progress, so both wait
  // below instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) throw HTTPError(std::string("connect: ") + std::strerror(errno));
  await(socket.get(), POLLOUT, deadline);
  int error = 0;
  socklen_t length = sizeof error;
  // Being writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or,
  // say, was refused.
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) throw HTTPError(std::string("connect: ") + std::strerror(error));
}

void sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it, send fails with EPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      await(fd, POLLOUT, deadline);
    } else if (n < 0 && errno != EINTR) {
      throw HTTPError(std::string("send: ") + std::strerror(errno));
    }
  }
}

// Appends what arrives next; false at the end of the stream.
bool readMore(int fd, std::string& buffer, Clock::time_point deadline) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      await(fd, POLLIN, deadline);
    } else if (errno == ECONNRESET) {
      return false;
    } else if (errno != EINTR) {
      throw HTTPError(std::string("recv: ") + std::strerror(errno));
    }
  }
}

std::string lowercase(std::string text) {
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The status line and the header lines, without the blank line.
void parseHead(std::string_view head, HTTPResponse& response) {
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.x SSS reason"
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.") || statusLine[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(statusLine[9])) ||
      !std::isdigit(static_cast<unsigned char>(statusLine[10])) ||
      !std::isdigit(static_cast<unsigned char>(statusLine[11])) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
    throw HTTPError("not an HTTP answer");
  }
  // The three digits were checked above: "HTTP/1.1 404 Not Found" gives 4 * 100 + 0 * 10 + 4 =
  // 404.
  response.status = (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    // The last header line has no line break after it, because exchange cuts the head before the
    // blank line. The npos found then takes the rest as the line and ends the loop.
    lineEnd = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw HTTPError("bad header line");
    response.headers.emplace_back(lowercase(std::string(line.substr(0, colon))),
                                  std::string(trimmed(line.substr(colon + 1))));
  }
}

// The body of a chunked answer, or absent while more bytes are needed.
std::optional<std::string> dechunked(std::string_view data) {
  // Nothing is kept between calls: exchange passes the whole buffer again after each read, and
  // decoding restarts at its first byte.
  std::string body;
  size_t at = 0;
  for (;;) {
    size_t lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string_view sizeText = data.substr(at, lineEnd - at);
    // Drops a chunk extension: "1a;name=x" leaves "1a", which the loop below turns into 1 * 16 +
    // 10 = 26.
    sizeText = trimmed(sizeText.substr(0, sizeText.find(';')));
    // Fifteen hex digits fill at most 60 bits, so neither the size nor the sums made with it can
    // wrap a 64-bit size_t.
    if (sizeText.empty() || sizeText.size() > 15) throw HTTPError("bad chunk size");
    size_t size = 0;
    for (char c : sizeText) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) throw HTTPError("bad chunk size");
      size = size * 16 +
             static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    at = lineEnd + 2;
    if (size == 0) {
      // Trailer lines up to the blank line.
      for (;;) {
        size_t end = data.find("\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        // An empty line ends the trailers, and with them the answer; the trailer lines themselves
        // are discarded.
        if (end == at) return body;
        at = end + 2;
      }
    }
    // Tested before the chunk's data has arrived, so an oversized chunk is refused on its size
    // line alone.
    if (body.size() + size > kMaxBody) throw HTTPError("answer too large");
    // The data and its closing line break must both be present. For "5\r\nhello\r\n", at is 3 and
    // 3 + 5 + 2 = 10 bytes are needed; the next size line starts at 10.
    if (data.size() < at + size + 2) return std::nullopt;
    body.append(data.substr(at, size));
    if (data.substr(at + size, 2) != "\r\n") throw HTTPError("bad chunk");
    at += size + 2;
  }
}

HTTPResponse exchange(int port, const std::string& method, const std::string& path, const std::string& extraHeaders,
                      std::string_view body, std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535) throw HTTPError("bad port");
  // A space would end the target early in the request line, and a line break would start a header
  // line of its own.
  if (path.empty() || path[0] != '/' || path.find_first_of(" \r\n") != std::string::npos) throw HTTPError("bad path");
  Clock::time_point deadline = Clock::now() + timeout;
  FileDescriptor socket(-1);
  connectLoopback(socket, port, deadline);

  // extraHeaders must be empty or whole lines that each end in a line break, since the blank line
  // closing the head follows directly. "Connection: close" is what lets the last way of reading a
  // body rely on the end of the stream.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  request.append(body);
  sendAll(socket.get(), request, deadline);

  std::string buffer;
  HTTPResponse response;
  do {  // interim 1xx answers come before the real one
    // Starts afresh on each pass, so headers of an interim answer don't mix with those of the
    // final one.
    response = HTTPResponse();
    size_t headEnd;
    // Searches before reading, as the bytes left from an interim answer may already hold the next
    // head.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) throw HTTPError("answer head too large");
      if (!readMore(socket.get(), buffer, deadline)) {
        throw HTTPError(buffer.empty() ? "connection closed without an answer" : "answer cut off in its head");
      }
    }
    parseHead(std::string_view(buffer).substr(0, headEnd), response);
    buffer.erase(0, headEnd + 4);
  } while (response.status / 100 == 1);

  // These statuses never carry a body, whatever their headers say, so nothing more is read.
  if (response.status == 204 || response.status == 304) return response;
  std::optional<std::string> coding = response.header("transfer-encoding");
  // Looked at before Content-Length because chunked coding takes precedence when an answer has
  // both.
  if (coding && lowercase(*coding).find("chunked") != std::string::npos) {
    for (;;) {
      if (auto decoded = dechunked(buffer)) {
        response.body = std::move(*decoded);
        return response;
      }
      if (buffer.size() > kMaxBody + kMaxHead) throw HTTPError("answer too large");
      if (!readMore(socket.get(), buffer, deadline)) throw HTTPError("answer cut off");
    }
  }
  if (std::optional<std::string> lengthText = response.header("content-length")) {
    // Digits only, since stoull would also accept a sign or leading spaces; at most 15 of them, so
    // the conversion can't go out of range.
    if (lengthText->empty() || lengthText->size() > 15 ||
        lengthText->find_first_not_of("0123456789") != std::string::npos) {
      throw HTTPError("bad content length");
    }
    size_t length = std::stoull(*lengthText);
    if (length > kMaxBody) throw HTTPError("answer too large");
    while (buffer.size() < length) {
      if (!readMore(socket.get(), buffer, deadline)) throw HTTPError("answer cut off");
    }
    // Cuts off anything received beyond the declared length.
    buffer.resize(length);
    response.body = std::move(buffer);
    return response;
  }
  // With neither framing header, the body is whatever arrives until the connection ends.
  while (readMore(socket.get(), buffer, deadline)) {
    if (buffer.size() > kMaxBody) throw HTTPError("answer too large");
  }
  response.body = std::move(buffer);
  return response;
}

}  // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact and parseHead stored the names in lowercase, so asking for
    // "Content-Type" finds nothing.
    if (key == name) return value;
  }
  return std::nullopt;
}

HTTPResponse httpGet(int port, const std::string& path, std::chrono::milliseconds timeout) {
  return exchange(port, "GET", path, "", "", timeout);
}

HTTPResponse httpPost(int port, const std::string& path, const std::string& contentType, std::string_view body,
                      std::chrono::milliseconds timeout) {
  // A line break here would let the value add header lines to the request.
  if (contentType.find_first_of("\r\n") != std::string::npos) throw HTTPError("bad content type");
  std::string headers = "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return exchange(port, "POST", path, headers, body, timeout);
}

}  // namespace quorvin
