/*
 * Reads the query values of a request into typed filters and narrows a list of ids to the results
 * that match them. Numbers and dates pass through one strict decimal reader, and text it refuses
 * comes back absent, just like a missing key. requestFilters gathers the readers into one set of
 * filters; filtered asks the engine which ids that set admits, then loads those items in slices
 * until its limit is met.
 */
#include "http/RequestFilters.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "catalog/ItemStore.h"
#include "catalog/ReportStore.h"
#include "http/ResultJSON.h"
#include "platform/PlainText.h"

namespace quorvin {

// A key sent without a value ("?src" or "?src=") is present with an empty string, which differs
// from a key not sent at all.
std::optional<std::string> parameter(const HTTPServer::Request& request, const std::string& name) {
  auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

namespace {

// The cast matters: isdigit is undefined for a negative char, and decoded query values may hold
// bytes above 127.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// [+-] (digits [. digits?] | . digits) ([eE] [+-] digits)?
bool isDecimalNotation(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t whole = 0;
  while (i < n && isDigit(text[i])) ++i, ++whole;
  size_t fraction = 0;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++fraction;
  }
  // "5." and ".5" pass, but a lone "." or "+" has no digit on either side.
  if (whole == 0 && fraction == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && isDigit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // The whole text must be used up: "12abc" stops at the third character and fails.
  return i == n;
}

}  // namespace

// The notation is checked first because strtod alone would also take leading spaces, hex, "inf"
// and "nan", and would ignore trailing characters.
std::optional<double> decimalNumber(const std::optional<std::string>& text) {
  if (!text || !isDecimalNotation(*text)) return std::nullopt;
  // Made once and kept, so that "." is the decimal point whatever locale the process runs in.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // Overflow gives an infinity and underflow a value next to 0, as strtod does.
  return strtod_l(text->c_str(), nullptr, cLocale);
}

std::optional<double> date(const std::optional<std::string>& text) {
  std::optional<double> seconds = decimalNumber(text);
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  return seconds;
}

// Splits at the first hyphen, and a side that is no number leaves that end open: "10-60" is 10 to
// 60, "10-" is 10 to infinity, "-60" is 0 to 60. "60-10" and "5-5" are absent.
std::optional<Catalog::DurationRange> durationRange(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  size_t hyphen = text->find('-');
  if (hyphen == std::string::npos) return std::nullopt;
  double lower = decimalNumber(text->substr(0, hyphen)).value_or(0);
  double upper = decimalNumber(text->substr(hyphen + 1)).value_or(std::numeric_limits<double>::infinity());
  if (!(lower < upper)) return std::nullopt;
  return Catalog::DurationRange{lower, upper};
}

std::optional<Catalog::Kind> kindParameter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Catalog::kindFromRawValue(*text);
}

std::optional<Look> lookParameter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lookFromRawValue(*text);
}

std::optional<Catalog::Order> sortParameter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Catalog::orderFromRawValue(*text);
}

std::optional<int64_t> personParameter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseInteger(*text);
}

// Unlike date, this accepts zero and negative numbers.
std::optional<double> tsParameter(const std::optional<std::string>& text) { return decimalNumber(text); }

std::optional<std::unordered_set<int64_t>> noBackupParameter(Engine& engine, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return orEmpty([&]() -> std::optional<std::unordered_set<int64_t>> { return engine.catalog().reports().unbackedIDs(*text); });
}

std::optional<Catalog::Item> item(Engine& engine, int64_t id) {
  std::vector<Catalog::Item> found = orEmpty([&] { return engine.catalog().items().items({id}, false); });
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Designated initializers must follow the order in which Engine::Filters declares its fields.
Engine::Filters requestFilters(const HTTPServer::Request& request) {
  return {.kind = kindParameter(parameter(request, "kind")),
          .source = parameter(request, "src"),
          .person = personParameter(parameter(request, "person")),
          .from = date(parameter(request, "from")),
          .to = date(parameter(request, "to")),
          .volume = parameter(request, "vol"),
          .duration = durationRange(parameter(request, "dur")),
          .place = parameter(request, "place"),
          .look = lookParameter(parameter(request, "look")),
          .format = parameter(request, "fmt")};
}

std::vector<Engine::Result> filtered(Engine& engine, const std::vector<int64_t>& ids,
                                     const HTTPServer::Request& request, std::optional<size_t> limit) {
  Engine::Filters filters = requestFilters(request);
  // A "look" in the request therefore has no effect on this list.
  filters.look.reset();
  // No window when the catalog cannot tell: every id passes.
  const std::optional<std::unordered_set<int64_t>> window = orEmpty([&] { return engine.window(filters); });
  // Keeps the order and any repeats of the given ids; a window that is present but empty admits
  // none.
  std::vector<int64_t> kept;
  for (int64_t id : ids) {
    if (!window || window->count(id) > 0) kept.push_back(id);
  }
  // The items are read a slice at a time, so that a limit reads little more
  // than it lists.
  constexpr size_t kSmallestSlice = 500;
  const size_t most = limit.value_or(kept.size());
  // With a limit of 20 and 1200 ids kept, slices are 500, 500 and 200, and reading stops after the
  // first that brings the total to 20.
  const size_t slice = limit ? std::max(most, kSmallestSlice) : std::max<size_t>(kept.size(), 1);
  std::vector<Engine::Result> results;
  for (size_t start = 0; start < kept.size() && results.size() < most; start += slice) {
    const auto from = kept.begin() + static_cast<ptrdiff_t>(start);
    const std::vector<int64_t> part(from, from + static_cast<ptrdiff_t>(std::min(slice, kept.size() - start)));
    for (Engine::Result& r : engine.results(part)) {
      // Checked on the item itself, so the kind still holds when there is no window.
      if (!filters.kind || r.item.kind == *filters.kind) results.push_back(std::move(r));
    }
  }
  // A slice can hold more matches than the limit leaves room for.
  if (results.size() > most) results.resize(most);
  return results;
}

}  // namespace quorvin
