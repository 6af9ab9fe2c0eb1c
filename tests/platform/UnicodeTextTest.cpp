#include <gtest/gtest.h>

#include <string>

#include "platform/UnicodeText.h"

namespace quorvin {
namespace {

// n replacement characters U+FFFD.
std::string replaced(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

TEST(UnicodeText, WellFormedUTF8ReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x91\x8D", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x91\x8D"},
      {"\xE2\x82", replaced(1)},  // a cut-off sequence is one part
      {"\xF0\x9F\x91"
       "a",
       replaced(1) + "a"},                // so is a longer one before ASCII
      {"\xC3(", replaced(1) + "("},       // a lead without its trail byte
      {"\xC0\xAF", replaced(2)},          // overlong lead: every byte alone
      {"\xE0\x80\x80", replaced(3)},      // overlong three-byte form
      {"\xED\xA0\x80", replaced(3)},      // a surrogate
      {"\xF4\x90\x80\x80", replaced(4)},  // beyond U+10FFFF
      {"\xF5\x80", replaced(2)},          // no such lead byte
      {"a\x80"
       "b",
       "a" + replaced(1) + "b"},  // a stray trail byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wellFormedUTF8(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

TEST(UnicodeText, TrimmingTakesSpacesOrAllWhiteSpaceOffBothEnds) {
  struct Case {
    std::string text;
    std::string spaces;      // trimmedSpaces
    std::string whiteSpace;  // trimmedWhiteSpace
  } cases[] = {
      {"", "", ""},
      {" \t Ani \t", "Ani", "Ani"},
      {"  Ani\n", "Ani\n", "Ani"},
      {"\r\n\u2028Ani Budi\u0085\u3000", "\r\n\u2028Ani Budi\u0085", "Ani Budi"},
      {"\u00A0Ani\u202F", "Ani", "Ani"},
      {" \n \v\f ", "\n \v\f", ""},
      {"\xC3 Ani ", "\xC3 Ani", "\xC3 Ani"},  // an ill-formed byte stops the trim
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmedSpaces(c.text), c.spaces) << c.text;
    EXPECT_EQ(trimmedWhiteSpace(c.text), c.whiteSpace) << c.text;
  }
}

}  // namespace
}  // namespace quorvin
