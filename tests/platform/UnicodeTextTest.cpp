#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(UnicodeText, TrimmingWhiteSpaceTakesLineBreaksAndUnicodeSpaces) {
  struct Case {
    std::string text;
    std::string white;   // trimmedWhiteSpace
    std::string spaces;  // trimmedSpaces
  };
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", lineSeparator = "\xE2\x80\xA8";
  const std::string nextLine = "\xC2\x85", zeroWidth = "\xE2\x80\x8B";
  for (const Case& c : std::vector<Case>{
           {" \t beach \t ", "beach", "beach"},
           {"\n\r\vbeach\f\n", "beach", "\n\r\vbeach\f\n"},
           {nbsp + ideographic + "be ach" + nextLine + lineSeparator, "be ach", "be ach" + nextLine + lineSeparator},
           {zeroWidth + "x" + zeroWidth, zeroWidth + "x" + zeroWidth, zeroWidth + "x" + zeroWidth},  // not white space
           {" \n ", "", "\n"},
           {"", "", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimmedWhiteSpace(c.text), c.white);
    EXPECT_EQ(trimmedSpaces(c.text), c.spaces);
  }
}

TEST(UnicodeText, FirstCharactersKeepsWholeCharacters) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
  const std::string eAcute = "e\xCC\x81";                                          // e + combining acute
  struct Case {
    std::string text;
    size_t count;
    std::string first;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", 2, "ab"},
           {"abc", 3, "abc"},
           {"abc", 10, "abc"},
           {"abc", 0, ""},
           {"a" + family + "b", 2, "a" + family},
           {eAcute + eAcute + "x", 1, eAcute},
           {"\r\nx", 1, "\r\n"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firstCharacters(c.text, c.count), c.first);
  }
}

}  // namespace
}  // namespace quorvin
