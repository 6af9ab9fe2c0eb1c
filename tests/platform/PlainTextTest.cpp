// The shared readers of plain ASCII text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlainText.h"
#include "support/Base64.h"

namespace quorvin {
namespace {

// Each row pairs a text with the number wanted, where nullopt means the text must be refused.
// Leading zeros stay decimal, so 007 is 7. The last accepted value on each side is followed by the
// first one outside: the negative end reaches one further than the positive, so
// 9223372036854775808 is accepted only with a minus before it.
TEST(PlainText, IntegersTakeOneOptionalSignAndTheWholeRange) {
  // The texts are std::string so that the last row keeps its NUL: built with length 2 it holds a 1
  // and a zero byte. As a plain literal it would end after the 1 and wrongly look like a valid
  // number.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775809", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  // Optionals are compared, so a refused text and a parsed zero stay distinct: -0 must give 0, a
  // bare sign nothing.
  for (const auto& [text, want] : cases) EXPECT_EQ(parseInteger(text), want) << '"' << text << '"';
}

TEST(PlainText, TrimRemovesAsciiWhiteSpaceOnlyAtTheEnds) {
  // The no-break space is the two bytes C2 A0 in UTF-8. A trim that judged single bytes by a wider
  // table than ASCII could take the A0 and leave half a character behind.
  const std::pair<std::string, std::string> cases[] = {
      {"  word  ", "word"},
      {"\t\n\r\f\vtwo words\v\f\r\n\t", "two words"},
      {"inner \t space", "inner \t space"},
      {" \t\n\r\f\v", ""},
      {"", ""},
      {"\xC2\xA0text\xC2\xA0", "\xC2\xA0text\xC2\xA0"},  // a no-break space is not ASCII
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(trimmedWhitespace(text), want) << '"' << text << '"';
}

TEST(PlainText, HexDigitsInEitherCase) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  // Most of these sit right beside an accepted range: / and : around the digits, @ and G around A
  // to F, the backquote and g around a to f. NUL must give -1, not the value 0. The message prints
  // the code because NUL has no visible form.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

TEST(PlainText, ParsesSettingTexts) {
  struct IntCase {
    const char* text;
    std::optional<int64_t> value;
  } ints[] = {
      {"16", 16},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"four", std::nullopt},
      {"320px", std::nullopt},
      {"+-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
  };
  // White space is refused rather than trimmed, and the whole text must be a number: 320px does
  // not pass as 320.
  for (const auto& c : ints) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';

  struct DecimalCase {
    const char* text;
    std::optional<double> value;
  } decimals[] = {
      {"0.5", 0.5},
      {"1", 1.0},
      {".25", 0.25},
      {"+0.5", 0.5},
      {"5e-1", 0.5},
      {" 0.5", std::nullopt},
      {"\t0.5", std::nullopt},
      {"0.5a", std::nullopt},
      {"0.5 ", std::nullopt},
      {"", std::nullopt},
      {"0,5", std::nullopt},
      {"abc", std::nullopt},
  };
  // The wanted values 0.5, 0.25 and 1 are exact in binary, so plain equality is enough. The rows
  // with leading white space matter because strtod would skip it.
  for (const auto& c : decimals) EXPECT_EQ(parseDecimal(c.text), c.value) << '"' << c.text << '"';

  // Settings that reach ranking take finite floats only.
  const std::pair<const char*, std::optional<float>> floats[] = {
      {"0.5", 0.5f},           {"-2", -2.0f},
      {"1e-1", 0.1f},          {"3.4e38", 3.4e38f},
      {"nan", std::nullopt},   {"NaN", std::nullopt},
      {"-nan", std::nullopt},  {"inf", std::nullopt},
      {"-inf", std::nullopt},  {"infinity", std::nullopt},
      {"1e39", std::nullopt},  {"-1e39", std::nullopt},
      {"1e999", std::nullopt}, {" 0.5", std::nullopt},
      {"0.5x", std::nullopt},  {"", std::nullopt},
  };
  // The range limit is that of float, not double: 3.4e38 lies just below the largest float, 1e39
  // fits a double but not a float, and 1e999 fits neither. For 1e-1 the result must be the very
  // float that the literal 0.1f gives.
  for (const auto& [text, value] : floats) EXPECT_EQ(parseFiniteFloat(text), value) << '"' << text << '"';
}

TEST(PlainText, Base64TakesTheStandardAlphabetPaddedOnly) {
  // Four characters carry three bytes. In the row +/8A the characters stand for 62, 63, 60 and 0,
  // whose 24 bits are FB FF 00, so both symbols of the alphabet and a zero byte are covered.
  // Results holding zero bytes are built with a length, or they would be cut short.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"+/8A", std::string("\xfb\xff\x00", 3)},
      {"AAECAwQFBgc=", std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8)},
      {"TQ", std::nullopt},  // unpadded
      {"TWE", std::nullopt},
      {"TWFu\n", std::nullopt},  // line break
      {"TW Fu", std::nullopt},
      {"TWF*", std::nullopt},  // outside the alphabet
      {"-_8A", std::nullopt},  // the URL alphabet
      {"T===", std::nullopt},  // three padding characters
      {"====", std::nullopt},
      {"TQ==TWFu", std::nullopt},  // padding inside
      {"T=Fu", std::nullopt},
      {std::string("TW\0u", 4), std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decodeBase64(text), want) << '"' << text << '"';

  // Every byte value, at every length modulo 3.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // 256 leaves 1 modulo 3 and needs two padding characters, 255 leaves 0 and needs none, 254
  // leaves 2 and needs one.
  for (size_t cut : {256u, 255u, 254u})
    EXPECT_EQ(decodeBase64(test::base64(bytes.substr(0, cut))), bytes.substr(0, cut));
}

}  // namespace
}  // namespace quorvin
