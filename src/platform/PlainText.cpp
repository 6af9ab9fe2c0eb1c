/*
 * Converts short ASCII texts to numbers, bytes or trimmed copies, independent of the process
 * locale. The numeric readers and the base64 decoder must consume the whole text and report
 * failure as an absent value instead of a partial result. parseFiniteFloat builds on parseDecimal
 * and narrows what it accepts.
 */
#include "platform/PlainText.h"

#include <locale.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvin {

std::optional<int64_t> parseInteger(std::string_view text) {
  // from_chars takes a leading "-" but not "+"; the "-" stays in what it
  // reads, so that the most negative value reads too.
  std::string_view digits = text;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    digits = text;
  } else if (!text.empty() && text.front() == '-') {
    digits = text.substr(1);
  }
  // Checking the digits after the sign refuses a lone sign and a doubled one: "+-5" leaves "-5"
  // here, which is not all digits.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDecimal(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  // strtod skips leading white space by itself, so it has to be refused beforehand.
  if (text.empty() || kWhitespace.find(text.front()) != std::string_view::npos) return std::nullopt;
  // Created once and kept for later calls; with it "." is the decimal point whatever locale the
  // process has set.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (cLocale == static_cast<locale_t>(0)) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = strtod_l(copy.c_str(), &end, cLocale);
  // Trailing characters or an embedded NUL stop the reading early and fail here. Overflow does
  // not: "1e999" comes back as infinity, as do "inf" and "nan" as their own values.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<float> parseFiniteFloat(std::string_view text) {
  std::optional<double> value = parseDecimal(text);
  // The range is tested before the cast, because converting a double beyond a float's range is
  // undefined.
  if (!value || !std::isfinite(*value) || std::fabs(*value) > FLT_MAX) return std::nullopt;
  return static_cast<float>(*value);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trimmedWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhitespace);
  return std::string(text.substr(first, last - first + 1));
}

namespace {

// The 6-bit value of a base64 character, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  std::string bytes;
  bytes.reserve(data.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (char c : data) {
    const int value = base64Value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    // Each full byte is taken from the top of the held bits. For "TWE=", 19 and 22 make 12 bits,
    // giving "M" with 4 left; 4 makes 10, giving "a" with 2 left, which are dropped.
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace quorvin
