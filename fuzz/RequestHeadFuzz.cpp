// The request head reader, the origin check and the byte ranges of a file
// answer, over one head (the bytes before the blank line).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "http/HTTPServer.h"
#include "platform/UnicodeText.h"

using quorvin::HTTPServer;
using quorvin::isValidUTF8;
using quorvin::fuzz::require;

namespace {

constexpr uint16_t kPort = 8770;
// The file sizes a range is read against: empty, one byte, small, past 4 GiB.
constexpr int64_t kFileSizes[] = {0, 1, 2, 1000, int64_t{1} << 33};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<HTTPServer::Head> head = HTTPServer::parseHead(quorvin::fuzz::textOf(data, size));
  if (!head) return 0;
  const HTTPServer::Request& request = head->request;
  // Every text of a request is UTF-8: routes write them into JSON and paths.
  require(isValidUTF8(request.method) && isValidUTF8(request.path));
  require(request.path.find('?') == std::string::npos);
  require(head->contentLength >= 0);
  for (const auto& [key, value] : request.query) {
    require(isValidUTF8(key) && isValidUTF8(value));
    request.intValue(key);
  }
  for (const auto& [name, value] : request.headers) {
    require(isValidUTF8(name) && isValidUTF8(value));
    for (char c : name) require(c < 'A' || c > 'Z');
  }
  HTTPServer::addressedToUs(request, kPort);

  std::optional<std::string> range;
  if (auto found = request.headers.find("range"); found != request.headers.end()) range = found->second;
  for (int64_t fileSize : kFileSizes) {
    HTTPServer::Window window = HTTPServer::fileWindow(range, fileSize);
    // Only bytes of the file are named; a whole answer is the whole file.
    require(window.start >= 0 && window.end <= fileSize - 1);
    require(window.start <= std::max<int64_t>(fileSize - 1, 0));
    if (!window.partial) require(window.start == 0 && window.end == fileSize - 1);
  }
  return 0;
}
