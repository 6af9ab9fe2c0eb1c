#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvin {

// A small HTTP/1.1 client for servers on 127.0.0.1: one request per
// connection ("Connection: close"), answers framed by Content-Length, by
// chunked transfer coding or by the end of the connection.

// No answer could be had: the connection failed, the time-out passed, or
// what came back is not an HTTP/1.x answer.
class HTTPError : public std::runtime_error {
 public:
  explicit HTTPError(const std::string& message) : std::runtime_error(message) {}
};

struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased, in order
  std::string body;                                          // decoded from chunks when chunked

  // The first header of that (lowercase) name.
  std::optional<std::string> header(std::string_view name) const;
};

// The whole exchange (connect, send, read) must end within the time-out.
HTTPResponse httpGet(int port, const std::string& path, std::chrono::milliseconds timeout);
HTTPResponse httpPost(int port, const std::string& path, const std::string& contentType, std::string_view body,
                      std::chrono::milliseconds timeout);

}  // namespace quorvin
