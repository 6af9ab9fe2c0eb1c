#include "http/HTTPWire.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/PlainText.h"
#include "platform/UnicodeText.h"

namespace quorvin::wire {
namespace {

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

}  // namespace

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
using Request = HTTPServer::Request;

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

std::string serialized(const nlohmann::ordered_json& value) {
  if (!value.is_object() && !value.is_array()) return "{}";
  try {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Said by the answer itself ("{}"); the server writes no log of its own.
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

}  // namespace quorvin::wire
