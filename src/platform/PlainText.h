#pragma once

// Small readers of plain ASCII text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin {

// A signed 64-bit decimal: an optional "+" or "-", then digits only; absent
// for anything else and for a value out of range.
std::optional<int64_t> parseInteger(std::string_view text);

// A C-locale decimal number using the whole text, with no leading white
// space; absent otherwise.
std::optional<double> parseDecimal(std::string_view text);
// parseDecimal's value when it is finite and within the range of a float
// (no "nan", "inf" or 1e39); absent otherwise.
std::optional<float> parseFiniteFloat(std::string_view text);

// The value of a hex digit (either case), or -1.
int hexDigitValue(char c);

// The text without ASCII white space (" \t\n\r\f\v") at both ends.
std::string trimmedWhitespace(std::string_view text);

// The bytes of standard base64 ("A-Z", "a-z", "0-9", "+", "/", padded with
// "=" to a multiple of 4 characters); absent for any other character, a
// misplaced "=" or a length that is not a multiple of 4.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace quorvin
