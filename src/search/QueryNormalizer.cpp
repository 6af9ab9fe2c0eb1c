/*
 * Turns a typed query into lower-case words ready for embedding: punctuation goes, doubled words
 * are spelled out, and each token is then dropped, replaced or kept according to two tables. The
 * tables come from a JSON file, and a file that cannot be used leaves them empty, so the cleaning
 * still works without them. Patterns run on the whole text before it is split, the tables on
 * single tokens, and two fixed phrases on the joined result. Normalizing only reads the tables.
 */
#include "search/QueryNormalizer.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/Files.h"
#include "platform/JSONText.h"
#include "platform/Resources.h"
#include "platform/UnicodeText.h"
#include "search/QueryWords.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// A compiled pattern shared by every thread (matchers are made per call);
// null only if ICU cannot compile it.
std::unique_ptr<icu::RegexPattern> compile(const char16_t* source) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(icu::UnicodeString(source), 0, where, status));
  if (U_FAILURE(status)) pattern.reset();
  return pattern;
}

// Punctuation and symbols: everything but word characters, white space and "-".
const icu::RegexPattern* punctuation() {
  // The hyphen is spared so that "anak-anak" stays one token for reduplicationKey.
  static const std::unique_ptr<icu::RegexPattern> pattern = compile(u"[^\\w\\s\\-]");
  return pattern.get();
}

// A word of letters (with their combining marks) followed by "2": "anak2".
// Digits and "_" are left out, so "2022", "pantai 2012" and "img_0042" keep
// their digits.
const icu::RegexPattern* reduplication() {
  static const std::unique_ptr<icu::RegexPattern> pattern = compile(u"\\b([\\p{L}\\p{M}]+)2\\b");
  return pattern.get();
}

// On any ICU failure the text comes back unchanged, so a query is cleaned less but not lost. "$1"
// in the replacement stands for the pattern's first group.
icu::UnicodeString replaceAll(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
  if (pattern == nullptr) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = matcher->replaceAll(replacement, status);
  return U_FAILURE(status) ? text : out;
}

// Moves by whole code points, so a surrogate pair is not cut in half. Text of nothing but white
// space gives an empty string.
icu::UnicodeString trimmedWhiteSpace(const icu::UnicodeString& text) {
  int32_t start = 0, end = text.length();
  while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    int32_t before = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(before))) break;
    end = before;
  }
  return icu::UnicodeString(text, start, end - start);  // a copy, not an alias
}

// The result is a view into the argument, which must outlive it.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Every occurrence of from in text replaced by to, left to right, without overlap.
std::string replaced(const std::string& text, std::string_view from, std::string_view to) {
  // from must not be empty, or the search would find the same place for ever.
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

// The table key of a token: "anak-anak" is looked up as "anak2".
std::string reduplicationKey(const std::string& token) {
  // Empty pieces are skipped, so "anak--anak" gives "anak2" too. Two different pieces, or three
  // equal ones, return the token as it was.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= token.size()) {
    size_t dash = token.find('-', start);
    if (dash == std::string::npos) dash = token.size();
    if (dash > start) pieces.push_back(token.substr(start, dash - start));
    start = dash + 1;
  }
  if (pieces.size() == 2 && pieces[0] == pieces[1]) return pieces[0] + "2";
  return token;
}

}  // namespace

QueryNormalizer::QueryNormalizer(Words words, Drop drop) : words_(std::move(words)), drop_(std::move(drop)) {}

QueryNormalizer QueryNormalizer::bundled() {
  std::optional<fs::path> file = resourcePath("slang.json");
  return file ? fromFile(*file) : QueryNormalizer();
}

// All or nothing: a missing member or a single entry that is not a string gives empty tables, not
// half-filled ones. Keys have to be in lower case, since normalize looks up lowered tokens.
QueryNormalizer QueryNormalizer::fromFile(const fs::path& file) {
  std::optional<std::string> bytes = readWholeFile(file);
  if (!bytes) return {};
  std::optional<nlohmann::json> parsed = parseJSON(*bytes);
  if (!parsed || !parsed->is_object()) return {};
  const nlohmann::json& document = *parsed;
  auto wordsMember = document.find("words");
  auto dropMember = document.find("drop");
  if (wordsMember == document.end() || !wordsMember->is_object()) return {};
  if (dropMember == document.end() || !dropMember->is_array()) return {};
  Words words;
  for (auto entry = wordsMember->begin(); entry != wordsMember->end(); ++entry) {
    if (!entry->is_string()) return {};
    words[entry.key()] = entry->get<std::string>();
  }
  Drop drop;
  for (const auto& entry : *dropMember) {
    if (!entry.is_string()) return {};
    drop.insert(entry.get<std::string>());
  }
  return QueryNormalizer(std::move(words), std::move(drop));
}

std::string QueryNormalizer::normalize(std::string_view query) const {
  icu::UnicodeString text = trimmedWhiteSpace(
      icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), static_cast<int32_t>(query.size()))));
  // The root locale gives the same result on every machine; Turkish rules, for one, would turn "I"
  // into a dotless letter that misses the table.
  text.toLower(icu::Locale::getRoot());
  // A space, not nothing, takes the place of each mark, so "pantai,sunset" becomes two words.
  text = replaceAll(punctuation(), text, u" ");
  // "anak2" becomes "anak-anak" here and is looked up as "anak2" again below; without a table
  // entry the spelled-out form remains.
  text = replaceAll(reduplication(), text, u"$1-$1");
  std::string lowered;
  text.toUTF8String(lowered);

  std::vector<std::string> pieces;
  for (const std::string& token : QueryWords::whiteSpaceWords(lowered)) {
    // Tested first, so a word in both tables is dropped.
    if (drop_.count(token)) continue;
    if (auto hit = words_.find(reduplicationKey(token)); hit != words_.end()) {
      pieces.push_back(hit->second);
    } else if (hit = words_.find(token); hit != words_.end()) {
      pieces.push_back(hit->second);
    } else if (token.starts_with("nge") && QueryWords::characterCount(token) >= 6) {
      // Six characters leave a stem of at least three: "ngeprint" becomes "print", while "ngeri"
      // is too short and stays whole.
      std::string stem = token.substr(3);
      hit = words_.find(stem);
      pieces.push_back(hit != words_.end() ? hit->second : stem);
    } else {
      pieces.push_back(token);
    }
  }
  // Runs after joining because the phrases span tokens, and so also catches phrases the table's
  // replacements have formed.
  std::string joined = replaced(joinedWords(pieces), "memakai hijab", "berhijab");
  joined = replaced(joined, "perempuan hijab", "perempuan berhijab");

  std::string_view result = trimmedSpacesAndTabs(joined);
  // When nothing is left, for instance because every word was dropped, the query is returned as
  // typed, without its outer spaces and tabs.
  return std::string(result.empty() ? trimmedSpacesAndTabs(query) : result);
}

}  // namespace quorvin
