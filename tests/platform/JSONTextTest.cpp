// JSON text read with its nesting bounded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/JSONText.h"

namespace quorvin {
namespace {

// Arrays nested `depth` deep around a number.
std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "1" + std::string(static_cast<size_t>(depth), ']');
}

// Each case gives the exact nesting of its text. Brackets inside strings do not count, even after
// an escaped quote: in `["\"[[[", "\\", [[]]]` only the outer array and the two at the end do,
// which makes 3.
TEST(JSONText, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    int depth;  // the deepest nesting
  };
  const std::vector<Case> cases = {
      {"1", 0},
      {"{}", 1},
      {R"({"a": [1, {"b": [2]}], "c": {}})", 4},
      {R"(["[[[[", "{{{{"])", 1},
      {R"(["\"[[[", "\\", [[]]])", 3},
      {nested(kMaxJSONDepth), kMaxJSONDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_FALSE(nestsDeeperThan(c.text, c.depth));
    // One below the exact depth must be refused. For plain `1` the limit becomes -1 and the answer
    // must still be false.
    EXPECT_EQ(nestsDeeperThan(c.text, c.depth - 1), c.depth > 0);
  }
}

TEST(JSONText, TooDeepIsNoJSONAndStopsAtTheLimit) {
  // dump() writes no spaces, so text made only of brackets and a digit comes back unchanged.
  EXPECT_EQ(parseJSON(nested(kMaxJSONDepth)).value().dump(), nested(kMaxJSONDepth));
  EXPECT_EQ(parseOrderedJSON(nested(kMaxJSONDepth)).value().dump(), nested(kMaxJSONDepth));
  // 100,000 levels, closed or left open, in an object member: refused
  // before anything recurses.
  for (const std::string& text : {nested(kMaxJSONDepth + 1), nested(100'000), R"({"x":)" + std::string(100'000, '['),
                                  R"({"x":)" + nested(100'000) + "}"}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_FALSE(parseJSON(text));
    EXPECT_FALSE(parseOrderedJSON(text));
  }
  // Shallow but malformed text gives an empty result too, including a trailing comma and text left
  // after a complete value.
  for (const char* text : {"", "{", "tru", R"({"a": 1,})", "[1] 2"}) {
    EXPECT_FALSE(parseJSON(text)) << text;
  }
  const std::optional<nlohmann::ordered_json> object = parseOrderedJSON(R"({"b": 1, "a": [true, null]})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->dump(), R"({"b":1,"a":[true,null]})") << "the order is kept";
}

}  // namespace
}  // namespace quorvin
