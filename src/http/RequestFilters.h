#pragma once

// The readers of the request parameters that listing routes share, and the
// common filters of a request applied to a list of item ids. A text that
// does not read counts as an absent parameter, never as an error. Everything
// here runs on the main loop.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/Catalog.h"
#include "http/HTTPServer.h"
#include "search/Engine.h"

namespace quorvin {

// The query value of the parameter; absent when the request has none.
std::optional<std::string> parameter(const HTTPServer::Request& request, const std::string& name);

// The whole text as a number in C-locale decimal notation: an optional sign,
// digits with an optional fraction, an optional exponent; no spaces, no
// "inf", "nan" or hexadecimal forms (absent otherwise). Beyond the range of
// a double it is an infinity.
std::optional<double> decimalNumber(const std::optional<std::string>& text);

// A date parameter: seconds since 1970 when the text reads as a number above 0.
std::optional<double> date(const std::optional<std::string>& text);

// A duration range "lo-hi" in seconds, split at the first hyphen: an empty or
// unreadable lo is 0, an empty or unreadable hi is infinity; absent without a
// hyphen or unless lo < hi.
std::optional<Catalog::DurationRange> durationRange(const std::optional<std::string>& text);

// Exactly "photo", "video" or "other".
std::optional<Catalog::Kind> kindParameter(const std::optional<std::string>& text);
// Exactly "real" or "asset".
std::optional<Look> lookParameter(const std::optional<std::string>& text);
// Exactly "new", "old", "big" or "name".
std::optional<Catalog::Order> sortParameter(const std::optional<std::string>& text);
// A signed decimal 64-bit integer: an optional "+" or "-", then digits only.
std::optional<int64_t> personParameter(const std::optional<std::string>& text);
// Any number (a frame position in seconds).
std::optional<double> tsParameter(const std::optional<std::string>& text);
// The items without a copy on another volume, of that volume or of "all";
// absent without a text or on a catalog error.
std::optional<std::unordered_set<int64_t>> noBackupParameter(Engine& engine, const std::optional<std::string>& text);

// The live item with the id; absent when there is none or the catalog fails.
std::optional<Catalog::Item> item(Engine& engine, int64_t id);

// The filters of a request: "kind", "src", "person", "from", "to", "vol",
// "dur", "place", "look" and "fmt", each read as above.
Engine::Filters requestFilters(const HTTPServer::Request& request);

// The ids that pass the request's "from", "to", "vol", "dur", "place" and
// "fmt" filters, in their order, as listed results (items not in the catalog
// or in the trash drop out), then only those of its "kind" when that reads.
// A failing filter restricts nothing. With a limit, the first `limit` of them.
std::vector<Engine::Result> filtered(Engine& engine, const std::vector<int64_t>& ids,
                                     const HTTPServer::Request& request, std::optional<size_t> limit = std::nullopt);

}  // namespace quorvin
