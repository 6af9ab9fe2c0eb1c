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

TEST(UnicodeText, TrimmingSpacesAndLineBreaksTakesEveryWhiteSpaceScalar) {
  EXPECT_EQ(trimmedSpacesAndLineBreaks(" \t\r\n\v\f\xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xE2\x80\xA9"
                                       "a b\n"
                                       "\xE2\x80\x83"),
            "a b");
  EXPECT_EQ(trimmedSpacesAndLineBreaks(" \n "), "");
  // A zero-width space is not white space; ill-formed bytes stop the trim.
  EXPECT_EQ(trimmedSpacesAndLineBreaks("\xE2\x80\x8B"
                                       "a "),
            "\xE2\x80\x8B"
            "a");
  EXPECT_EQ(trimmedSpacesAndLineBreaks(" \xC3 "), "\xC3");
  EXPECT_EQ(trimmedSpaces("\n a \n"), "\n a \n") << "line breaks stay for trimmedSpaces";
}

TEST(UnicodeText, LeadingCharactersCutsAtWholeCharactersWithinTheBytes) {
  const std::string accent = "e\xCC\x81";                                     // two scalars, one character
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman: 11 bytes
  struct Case {
    std::string text;
    size_t count;
    size_t maxBytes;
    std::string kept;
  } cases[] = {
      {"", 3, 10, ""},
      {"abc", 3, 10, "abc"},
      {"abcd", 3, 10, "abc"},
      {"abcd", 10, 2, "ab"},
      {accent + accent + accent, 2, 100, accent + accent},
      {"ab" + accent, 3, 100, "ab" + accent},
      {"ab" + accent, 3, 3, "ab"},  // the accent does not fit whole
      {family + "x", 1, 100, family},
      {family + "x", 1, 10, ""},
      {"a" + std::string(400, '\x01'), 1, 1000, "a"},
      {"abc", 0, 10, ""},
      {"\r\nx", 1, 10, "\r\n"},  // one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leadingCharacters(c.text, c.count, c.maxBytes), c.kept) << c.text << " " << c.count << " " << c.maxBytes;
  }
}

TEST(UnicodeText, LettersMarksAndNumbersWithChosenSigns) {
  EXPECT_TRUE(onlyLettersMarksNumbersOr("", ".-_"));
  EXPECT_TRUE(onlyLettersMarksNumbersOr("scan.start-2_x", ".-_"));
  EXPECT_TRUE(onlyLettersMarksNumbersOr("e\xCC\x81\xD9\xA3\xE2\x85\xA0\xCE\xA9",
                                        ""));  // a mark, a digit, a Roman numeral, a letter
  EXPECT_FALSE(onlyLettersMarksNumbersOr("scan.start", "-_"));
  for (const char* text : {"a b", "a/b", "a\tb", "\xF0\x9F\x91\x8D", "a\xC3", "\xEF\xBF\xBD", "a\xE2\x80\x8B"}) {
    EXPECT_FALSE(onlyLettersMarksNumbersOr(text, ".-_")) << text;
  }
}

}  // namespace
}  // namespace quorvin
