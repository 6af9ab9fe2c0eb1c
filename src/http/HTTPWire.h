#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/HTTPServer.h"

// The wire rules of the agent's HTTP/1.1, apart from any connection: how a
// request's head reads, whom a request must be addressed to, which part of a
// file a range names, and how an answer's head and JSON body are written.
namespace quorvin::wire {

inline constexpr size_t kMaxHead = 64 * 1024;                     // bytes before the blank line
inline constexpr int64_t kMaxBody = 256LL * 1024 * 1024;          // Content-Length
inline constexpr int64_t kOpenRangeWindow = 8 * 1024 * 1024 - 1;  // added to an open range's start

// The extra head lines of an answer the client may keep for an hour. Every
// 127.0.0.1 port is one site to a browser: without the Vary, a page of
// another local server would be shown the cached picture instead of its
// request reaching addressedToUs.
inline constexpr std::string_view kCachedLines = "Cache-Control: max-age=3600\r\nVary: Sec-Fetch-Site\r\n";
inline constexpr std::string_view kNotCachedLines = "Cache-Control: no-store\r\n";

// The head (the bytes before the blank line) as a request, or absent when it
// is malformed: no line, a request line of fewer than two words, or a target
// made only of "?".
std::optional<HTTPServer::Head> parseHead(std::string_view bytes);

// Whether the request names this agent on `port` as its host and, when it
// says where it comes from, comes from the agent's own page.
bool addressedToUs(const HTTPServer::Request& request, uint16_t port);

// The allowed origin an answer names: `byName` (the agent's own by
// "localhost") when the request came from there, else `byAddress`.
const std::string& answerOrigin(const HTTPServer::Request& request, const std::string& byAddress,
                                const std::string& byName);

// The part of a file of `size` bytes that a "range" header asks for.
HTTPServer::Window fileWindow(const std::optional<std::string>& range, int64_t size);

// The status line's reason; "OK" for a status it does not know.
const char* reasonPhrase(int status);

// An answer's head, blank line included: status line, type, length, the
// allowed origin, "Connection: close", then `extraLines` (each ended by CR LF).
std::string answerHead(int status, std::string_view type, int64_t length, std::string_view origin,
                       std::string_view extraLines);

// Compact JSON; a top level that is neither object nor array, or a value
// that cannot be written, gives "{}". Non-finite numbers are written as null
// and bytes that are not UTF-8 are replaced.
std::string serialized(const nlohmann::ordered_json& value);

}  // namespace quorvin::wire
