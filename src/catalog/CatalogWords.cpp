// The word match of the search over texts kept in memory, in step with the
// catalog's writes: the same operands and LIKE tests as the statement
//   lower(rel_path) LIKE %w% OR ' '||ocr||' ' LIKE '% w%' OR ' '||speech||' '
//   LIKE '% w%' OR a lower(tag) LIKE %w% OR lower(place) LIKE %w%
// over the live items, without reading the rows per search.
#include <sqlite3.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "platform/CPUTopology.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace {

// SQLite's LIKE reads its operands as C strings.
std::string_view beforeNul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string untilNul(std::string text) {
  text.resize(beforeNul(text).size());
  return text;
}

void foldASCII(char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

void foldASCII(std::string& text) { foldASCII(text.data(), text.size()); }

// Well-formed UTF-8 (so no surrogates) without U+FFFE or U+FFFF: there
// LIKE's character comparison is a byte comparison.
bool plainUTF8(std::string_view text) {
  return isValidUTF8(text) && text.find("\xEF\xBF\xBE") == std::string_view::npos &&
         text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

// A text searched for in a flat copy, and the bit it sets.
struct Needle {
  std::string_view text;
  size_t bit;
};

// The row holding `offset`, from the row `row` on.
inline size_t rowAt(const std::vector<size_t>& starts, size_t row, size_t offset) {
  while (starts[row + 1] <= offset) ++row;
  return row;
}

// Whether the needle starts at `offset` of the flat copy.
inline bool startsAt(const std::string& flat, size_t offset, std::string_view needle) {
  return offset + needle.size() <= flat.size() && std::memcmp(flat.data() + offset, needle.data(), needle.size()) == 0;
}

// Calls hit(row, bit) for every place where a needle occurs, positions
// [from, to) of the flat copy, checked one byte at a time.
template <class Hit>
void findNeedlesPlainly(const std::string& flat, const std::vector<size_t>& starts, const std::vector<Needle>& needles,
                        size_t from, size_t to, size_t& row, Hit& hit) {
  for (size_t at = from; at < to; ++at) {
    for (const Needle& needle : needles) {
      if (flat[at] == needle.text[0] && startsAt(flat, at, needle.text)) {
        row = rowAt(starts, row, at);
        hit(row, needle.bit);
      }
    }
  }
}

// Whether the needle's bytes between its first and its last are at `at`
// (the first and last known to be).
inline bool middleAt(const char* at, std::string_view needle) {
  for (size_t i = 1; i + 1 < needle.size(); ++i) {
    if (at[i] != needle[i]) return false;
  }
  return true;
}

#if defined(__x86_64__)
size_t longestOf(const std::vector<Needle>& needles) {
  size_t longest = 0;
  for (const Needle& needle : needles) longest = std::max(longest, needle.text.size());
  return longest;
}

// Calls hit(row, bit) for each candidate (bit i standing for position at + i,
// rows from `row` on) where the whole needle is.
template <class Hit>
inline void hitsAmong(uint64_t candidates, const char* base, size_t at, const Needle& needle,
                      const std::vector<size_t>& starts, size_t row, Hit& hit) {
  while (candidates != 0) {
    const size_t offset = at + static_cast<size_t>(std::countr_zero(candidates));
    candidates &= candidates - 1;
    if (middleAt(base + offset, needle.text)) hit(rowAt(starts, row, offset), needle.bit);
  }
}

// The same, 64 positions at a time from `from` while a needle fits before
// `to`: a position is a candidate when the needle's first and last bytes
// are there. Returns where it stopped.
template <class Hit>
__attribute__((target("avx512bw"))) size_t findNeedles64(const std::string& flat, const std::vector<size_t>& starts,
                                                         const std::vector<Needle>& needles, size_t from, size_t to,
                                                         size_t& row, Hit& hit) {
  const size_t longest = longestOf(needles);
  const char* base = flat.data();
  size_t at = from;
  for (; at + longest + 63 < to; at += 64) {
    const __m512i here = _mm512_loadu_si512(base + at);
    for (const Needle& needle : needles) {
      const size_t last = needle.text.size() - 1;
      const __m512i there = _mm512_loadu_si512(base + at + last);
      uint64_t candidates = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(here, _mm512_set1_epi8(needle.text[0])),
                                                        there, _mm512_set1_epi8(needle.text[last]));
      hitsAmong(candidates, base, at, needle, starts, row, hit);
    }
    row = rowAt(starts, row, at + 64);
  }
  return at;
}

// The same, 32 positions at a time.
template <class Hit>
__attribute__((target("avx2"))) size_t findNeedlesWide(const std::string& flat, const std::vector<size_t>& starts,
                                                       const std::vector<Needle>& needles, size_t from, size_t to,
                                                       size_t& row, Hit& hit) {
  const size_t longest = longestOf(needles);
  const char* base = flat.data();
  size_t at = from;
  for (; at + longest + 31 < to; at += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at));
    for (const Needle& needle : needles) {
      const size_t last = needle.text.size() - 1;
      const __m256i first = _mm256_set1_epi8(needle.text[0]);
      const __m256i end = _mm256_set1_epi8(needle.text[last]);
      const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at + last));
      auto candidates = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(there, end))));
      hitsAmong(candidates, base, at, needle, starts, row, hit);
    }
    row = rowAt(starts, row, at + 32);
  }
  return at;
}
#endif

// The widest step, in bytes, the needle search may take (set by tests).
std::atomic<size_t> gWidestWordScan{64};

// Every occurrence of every needle in rows [first, end) of the flat copy, in
// one pass. A needle holds no NUL, so none crosses from one row to the next.
template <class Hit>
void findNeedles(const std::string& flat, const std::vector<size_t>& starts, const std::vector<Needle>& needles,
                 size_t first, size_t end, Hit hit) {
  if (needles.empty() || first >= end) return;
  size_t row = first;
  size_t done = starts[first];
  const size_t to = starts[end];
#if defined(__x86_64__)
  const size_t widest = gWidestWordScan.load(std::memory_order_relaxed);
  if (widest >= 64 && __builtin_cpu_supports("avx512bw")) {
    done = findNeedles64(flat, starts, needles, done, to, row, hit);
  } else if (widest >= 32 && __builtin_cpu_supports("avx2")) {
    done = findNeedlesWide(flat, starts, needles, done, to, row, hit);
  }
#endif
  findNeedlesPlainly(flat, starts, needles, done, to, row, hit);
}

// Rows a thread of the word match takes at the least.
constexpr size_t kRowsPerShare = 65536;

// run(share) for shares 0 to shares - 1, share 0 on this thread and the
// others on threads of their own; the first failure is thrown once all end.
void runShares(size_t shares, const std::function<void(size_t share)>& run) {
  std::vector<std::exception_ptr> failures(shares);
  auto guarded = [&](size_t share) {
    try {
      run(share);
    } catch (...) {
      // Rethrown on the calling thread once every share is done.
      failures[share] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t share = 1; share < shares; ++share) {
    try {
      helpers.emplace_back(guarded, share);
    } catch (const std::system_error&) {
      guarded(share);  // no thread to be had: this one takes the share
    }
  }
  guarded(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

namespace {

// The flat copy a search scans, built after a change and never changed
// after: the live items in increasing id, their operands one after another,
// and where each row's operands begin (one more start than rows: the end).
// `any` holds a row's lowered path, place and tags, `spaced` its padded text
// and transcript (A-Z folded, as LIKE ignores their case), each operand ended
// by a NUL. A search holds it without the catalog's lock, so that searches
// at once scan it side by side.
struct WordFlat {
  std::vector<int64_t> ids;
  std::string any;
  std::string spaced;
  std::vector<size_t> anyStarts;
  std::vector<size_t> spacedStarts;
  // Per row in that order: its mtime, whether its text is plain, and its
  // kind as an index into kinds.
  std::vector<double> mtimes;
  std::vector<uint8_t> plains;
  std::vector<uint32_t> kindCodes;
  std::vector<std::string> kinds;
  // Likewise its source.
  std::vector<uint32_t> sourceCodes;
  std::vector<std::string> sources;
};

// The lowered tags of items, in (item_id, rowid) order, as kWordTags reads them.
using TagTexts = std::vector<std::pair<int64_t, std::string>>;

// The index of value in values, added at the end when new.
uint32_t codeOf(std::vector<std::string>& values, std::string_view value) {
  auto found = std::find(values.begin(), values.end(), value);
  if (found == values.end()) found = values.insert(values.end(), std::string(value));
  return static_cast<uint32_t>(found - values.begin());
}

// Builds a flat copy row by row, in increasing id.
class WordFlatBuilder {
 public:
  // A row of kWordColumns, with its tags from `tags`.
  void addRead(const Catalog::Row& r, const TagTexts& tags) {
    const int64_t id = r.integer(0);
    bool plain = true;
    f_->anyStarts.push_back(f_->any.size());
    auto addAny = [&](std::string_view text) {
      text = beforeNul(text);
      plain = plain && plainUTF8(text);
      f_->any.append(text);
      f_->any.push_back('\0');
    };
    addAny(r.text(4));
    addAny(r.text(5));
    auto tag = std::lower_bound(tags.begin(), tags.end(), id,
                                [](const std::pair<int64_t, std::string>& t, int64_t key) { return t.first < key; });
    for (; tag != tags.end() && tag->first == id; ++tag) addAny(tag->second);
    f_->spacedStarts.push_back(f_->spaced.size());
    for (int column : {6, 7}) {
      const std::string read = r.text(column);
      const std::string_view text = beforeNul(read);
      plain = plain && plainUTF8(text);
      const size_t at = f_->spaced.size();
      f_->spaced.append(text);
      foldASCII(f_->spaced.data() + at, text.size());
      f_->spaced.push_back('\0');
    }
    f_->ids.push_back(id);
    f_->mtimes.push_back(r.real(3));
    f_->plains.push_back(plain ? 1 : 0);
    f_->kindCodes.push_back(codeOf(f_->kinds, r.text(1)));
    f_->sourceCodes.push_back(codeOf(f_->sources, r.text(2)));
  }

  // Rows [first, end) of a built copy.
  void addKept(const WordFlat& from, size_t first, size_t end) {
    if (first >= end) return;
    const size_t anyShift = f_->any.size() - from.anyStarts[first];
    const size_t spacedShift = f_->spaced.size() - from.spacedStarts[first];
    f_->any.append(from.any, from.anyStarts[first], from.anyStarts[end] - from.anyStarts[first]);
    f_->spaced.append(from.spaced, from.spacedStarts[first], from.spacedStarts[end] - from.spacedStarts[first]);
    for (size_t row = first; row < end; ++row) {
      f_->anyStarts.push_back(from.anyStarts[row] + anyShift);
      f_->spacedStarts.push_back(from.spacedStarts[row] + spacedShift);
    }
    f_->ids.insert(f_->ids.end(), from.ids.begin() + static_cast<ptrdiff_t>(first),
                   from.ids.begin() + static_cast<ptrdiff_t>(end));
    f_->mtimes.insert(f_->mtimes.end(), from.mtimes.begin() + static_cast<ptrdiff_t>(first),
                      from.mtimes.begin() + static_cast<ptrdiff_t>(end));
    f_->plains.insert(f_->plains.end(), from.plains.begin() + static_cast<ptrdiff_t>(first),
                      from.plains.begin() + static_cast<ptrdiff_t>(end));
    std::vector<uint32_t> kinds(from.kinds.size());
    for (size_t code = 0; code < kinds.size(); ++code) kinds[code] = codeOf(f_->kinds, from.kinds[code]);
    std::vector<uint32_t> sources(from.sources.size());
    for (size_t code = 0; code < sources.size(); ++code) sources[code] = codeOf(f_->sources, from.sources[code]);
    for (size_t row = first; row < end; ++row) {
      f_->kindCodes.push_back(kinds[from.kindCodes[row]]);
      f_->sourceCodes.push_back(sources[from.sourceCodes[row]]);
    }
  }

  // Room for `rows` more rows of the given bytes.
  void reserve(size_t rows, size_t anyBytes, size_t spacedBytes) {
    f_->any.reserve(f_->any.size() + anyBytes);
    f_->spaced.reserve(f_->spaced.size() + spacedBytes);
    for (auto* list : {&f_->anyStarts, &f_->spacedStarts}) list->reserve(list->size() + rows + 1);
    f_->ids.reserve(f_->ids.size() + rows);
    f_->mtimes.reserve(f_->mtimes.size() + rows);
    f_->plains.reserve(f_->plains.size() + rows);
    f_->kindCodes.reserve(f_->kindCodes.size() + rows);
    f_->sourceCodes.reserve(f_->sourceCodes.size() + rows);
  }

  // The copy, its ends added; the builder is spent.
  std::shared_ptr<const WordFlat> finish() {
    f_->anyStarts.push_back(f_->any.size());
    f_->spacedStarts.push_back(f_->spaced.size());
    return std::move(f_);
  }

 private:
  std::shared_ptr<WordFlat> f_ = std::make_shared<WordFlat>();
};

// One copy of the parts' rows, in the parts' order.
std::shared_ptr<const WordFlat> joined(const std::vector<std::shared_ptr<const WordFlat>>& parts) {
  size_t rows = 0, anyBytes = 0, spacedBytes = 0;
  for (const auto& part : parts) {
    rows += part->ids.size();
    anyBytes += part->any.size();
    spacedBytes += part->spaced.size();
  }
  WordFlatBuilder all;
  all.reserve(rows, anyBytes, spacedBytes);
  for (const auto& part : parts) all.addKept(*part, 0, part->ids.size());
  return all.finish();
}

// `old` with the rows of `ids` (sorted) replaced by those of `fresh`: the
// ones still live, read again, in increasing id.
std::shared_ptr<const WordFlat> patched(const WordFlat& old, const std::vector<int64_t>& ids, const WordFlat& fresh) {
  WordFlatBuilder out;
  out.reserve(old.ids.size() + fresh.ids.size(), old.any.size() + fresh.any.size(),
              old.spaced.size() + fresh.spaced.size());
  const size_t n = old.ids.size();
  const size_t m = fresh.ids.size();
  size_t row = 0;
  size_t next = 0;    // of fresh
  size_t listed = 0;  // of ids
  auto replaced = [&](size_t at) {
    while (listed < ids.size() && ids[listed] < old.ids[at]) ++listed;
    return listed < ids.size() && ids[listed] == old.ids[at];
  };
  while (row < n || next < m) {
    // The run of kept rows below fresh's next row, then that row.
    const int64_t bound = next < m ? fresh.ids[next] : INT64_MAX;
    size_t end = row;
    while (end < n && old.ids[end] < bound && !replaced(end)) ++end;
    out.addKept(old, row, end);
    row = end;
    if (row < n && old.ids[row] <= bound && replaced(row)) {
      const bool same = old.ids[row] == bound;
      ++row;
      if (!same) continue;
    }
    if (next < m) {
      out.addKept(fresh, next, next + 1);
      ++next;
    }
  }
  return out.finish();
}

}  // namespace

// Whether the texts were read, the ids whose rows are to be read again, and
// the flat copy of the last read (patched with those rows by the next match).
struct Catalog::WordRows {
  bool loaded = false;
  std::unordered_set<int64_t> dirty;
  std::shared_ptr<const WordFlat> flat;
};

namespace {

const char* const kWordColumns =
    "SELECT id, kind, source, mtime, lower(rel_path), lower(place), ' ' || ocr || ' ', ' ' || speech || ' ' "
    "FROM items WHERE gone_at IS NULL";
const char* const kWordOrder = " ORDER BY id";
const char* const kWordTags = "SELECT item_id, lower(tag) FROM item_tags";
const char* const kWordTagOrder = " ORDER BY item_id, rowid";

void addTag(TagTexts& tags, const Catalog::Row& r) { tags.emplace_back(r.integer(0), r.text(1)); }

}  // namespace

void Catalog::widestWordScan(size_t bytes) { gWidestWordScan.store(bytes); }

void Catalog::WordRowsDeleter::operator()(WordRows* rows) const { delete rows; }

void Catalog::changedItemRow(int64_t id) {
  if (words_ && words_->loaded) words_->dirty.insert(id);
  if (wordsReading_) wordsChangedMeanwhile_.insert(id);
}

void Catalog::dropWordRows() {
  if (words_) words_->loaded = false;
  if (wordsReading_) wordsSpoilt_ = true;
}

void Catalog::refreshWordRows() {
  if (!words_) words_.reset(new WordRows);
  WordRows& w = *words_;
  if (!w.loaded || !w.flat) {
    TagTexts tags;
    each(std::string(kWordTags) + kWordTagOrder, {}, [&](const Row& r) { addTag(tags, r); });
    WordFlatBuilder all;
    each(std::string(kWordColumns) + kWordOrder, {}, [&](const Row& r) { all.addRead(r, tags); });
    w.flat = all.finish();
  } else if (!w.dirty.empty()) {
    std::vector<int64_t> ids(w.dirty.begin(), w.dirty.end());
    std::sort(ids.begin(), ids.end());
    TagTexts tags;
    WordFlatBuilder fresh;
    // The sorted ids in turn, each slice's tags before its rows: both stay
    // in increasing id.
    for (size_t start = 0; start < ids.size(); start += kIDsPerStatement) {
      const size_t n = std::min(kIDsPerStatement, ids.size() - start);
      std::vector<Value> values(ids.begin() + static_cast<ptrdiff_t>(start),
                                ids.begin() + static_cast<ptrdiff_t>(start + n));
      const std::string marks = placeholderList(n);
      each(std::string(kWordTags) + " WHERE item_id IN (" + marks + ")" + kWordTagOrder, values,
           [&](const Row& r) { addTag(tags, r); });
      each(std::string(kWordColumns) + " AND id IN (" + marks + ")" + kWordOrder, values,
           [&](const Row& r) { fresh.addRead(r, tags); });
    }
    w.flat = patched(*w.flat, ids, *fresh.finish());
  }
  w.loaded = true;
  w.dirty.clear();
}

namespace {

// A word as the statement bound it: SQLite reads the patterns up to a NUL.
// A literal word (no wildcard, plain text) is searched for as bytes in the
// rows of plain text; the others, and every word in other rows, go to LIKE.
struct WordPattern {
  std::string anyPattern;
  std::string spacedPattern;
  bool literal = false;
  bool empty = false;  // "%%": holds for every operand
};

// Up to 64 words, word k being bit k of a row's mask.
struct WordGroup {
  std::vector<WordPattern> words;
  std::vector<std::string> texts;  // what the needles view
  std::vector<Needle> anyNeedles;
  std::vector<Needle> spacedNeedles;
};

std::vector<WordGroup> wordGroups(const std::vector<std::string>& words) {
  std::vector<WordGroup> groups;
  groups.reserve((words.size() + 63) / 64);
  for (size_t start = 0; start < words.size(); start += 64) {
    WordGroup& group = groups.emplace_back();
    const size_t count = std::min<size_t>(64, words.size() - start);
    group.texts.reserve(2 * count);  // never moved: the needles view them
    for (size_t k = 0; k < count; ++k) {
      const std::string lowered = lowercased(words[start + k]);
      WordPattern& word = group.words.emplace_back();
      word.anyPattern = untilNul("%" + lowered + "%");
      word.spacedPattern = untilNul("% " + lowered + "%");
      word.literal = word.anyPattern.size() == lowered.size() + 2 && lowered.find_first_of("%_") == std::string::npos &&
                     plainUTF8(lowered);
      if (!word.literal) continue;
      std::string needle = lowered;
      foldASCII(needle);
      if (needle.empty()) {
        word.empty = true;
        continue;
      }
      group.texts.push_back(needle);
      group.anyNeedles.push_back({group.texts.back(), k});
      group.texts.push_back(" " + needle);
      group.spacedNeedles.push_back({group.texts.back(), k});
    }
  }
  return groups;
}

// A matched row, and the order of the answer: most words first, then
// newest, then in id order as the table is read.
struct RankedRow {
  int64_t matched;
  double mtime;
  size_t row;
};

bool rankedBefore(const RankedRow& a, const RankedRow& b) {
  if (a.matched != b.matched) return a.matched > b.matched;
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  return a.row < b.row;
}

// Each operand of a row, from `start` to its end: the NUL-ended pieces.
template <class Test>
bool anyOperand(const std::string& flat, size_t start, size_t end, Test test) {
  while (start < end) {
    const char* piece = flat.data() + start;
    if (test(piece)) return true;
    start += std::strlen(piece) + 1;
  }
  return false;
}

// The number of bits set (std::popcount may be a library call).
inline int64_t bitsSet(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int64_t>((x * 0x0101010101010101u) >> 56);
}

// Which of the group's words rows [first, end) hold, a mask per row
// (indexed from first). Rows is the catalog's kept word rows; allPlain says
// that every row of the range is plain text.
template <class Rows>
void matchGroup(const Rows& w, const WordGroup& group, size_t first, size_t end, bool allPlain,
                std::vector<uint64_t>& masks) {
  masks.assign(end - first, 0);
  // A hit lies within one operand; only rows of plain text count it, the
  // others are tested with LIKE below.
  auto hit = [&](size_t row, size_t k) {
    if (w.plains[row]) masks[row - first] |= uint64_t{1} << k;
  };
  findNeedles(w.any, w.anyStarts, group.anyNeedles, first, end, hit);
  findNeedles(w.spaced, w.spacedStarts, group.spacedNeedles, first, end, hit);
  for (size_t k = 0; k < group.words.size(); ++k) {
    const WordPattern& word = group.words[k];
    const uint64_t bit = uint64_t{1} << k;
    if (word.literal && allPlain) {
      // Found by the needles alone, or in every row when empty.
      if (word.empty) {
        for (uint64_t& mask : masks) mask |= bit;
      }
      continue;
    }
    auto like = [](const std::string& pattern) {
      return [&pattern](const char* operand) { return sqlite3_strlike(pattern.c_str(), operand, 0) == 0; };
    };
    for (size_t row = first; row < end; ++row) {
      uint64_t& mask = masks[row - first];
      if (word.empty && w.plains[row]) mask |= bit;
      if ((word.literal && w.plains[row]) || (mask & bit)) continue;
      if (anyOperand(w.any, w.anyStarts[row], w.anyStarts[row + 1], like(word.anyPattern)) ||
          anyOperand(w.spaced, w.spacedStarts[row], w.spacedStarts[row + 1], like(word.spacedPattern))) {
        mask |= bit;
      }
    }
  }
}

// What a match asks of a scan: the words, the kinds that count (by kind
// code), the source (by code) and how many rows to keep.
struct WordAsk {
  std::vector<WordGroup> groups;
  std::vector<uint8_t> kindCounts;
  std::optional<uint32_t> sourceCode;
  size_t keep = SIZE_MAX;
};

// One match's part of a share of a scan: the words of the block being
// tested that its rows hold (with more than 64 words, their counts) and the
// rows kept so far.
struct ShareHits {
  std::vector<uint64_t> masks;
  std::vector<int64_t> matched;
  std::vector<RankedRow> best;
};

// Adds the rows of [first, end) that count to the match's kept rows, the
// last row first: the `keep` first of them in answer order (all of them
// when keep is SIZE_MAX), unsorted. countOf(i) is row first + i's count of
// words.
template <class Rows, class CountOf>
void keepBest(const Rows& w, const WordAsk& ask, size_t first, size_t end, CountOf countOf, ShareHits& share) {
  const size_t keep = ask.keep;
  std::vector<RankedRow>& best = share.best;
  // A heap whose top is the last of the best.
  for (size_t row = end; row-- > first;) {
    const int64_t count = countOf(row - first);
    if (count == 0 || !ask.kindCounts[w.kindCodes[row]]) continue;
    if (ask.sourceCode && w.sourceCodes[row] != *ask.sourceCode) continue;
    const RankedRow ranked{count, w.mtimes[row], row};
    if (best.size() < keep) {
      best.push_back(ranked);
      if (keep != SIZE_MAX) std::push_heap(best.begin(), best.end(), rankedBefore);
    } else if (keep > 0 && rankedBefore(ranked, best.front())) {
      std::pop_heap(best.begin(), best.end(), rankedBefore);
      best.back() = ranked;
      std::push_heap(best.begin(), best.end(), rankedBefore);
    }
  }
}

// The word scans running in the process (an atomic, no lock).
std::atomic<size_t> gScansRunning{0};

// One scan of all n rows of w for every ask, split over threads for large
// catalogs: a scan takes its part of the usable processors, as many as
// there are scans running, so that they do not crowd each other and the
// index's pass beside them out with more threads than processors. The rows
// are tested against every ask a block of blockRows at a time. Returns each
// ask's kept rows, unsorted; the answer depends on neither the shares nor
// the blocks.
template <class Rows>
std::vector<std::vector<RankedRow>> scanRows(const Rows& w, const std::vector<const WordAsk*>& asks, size_t blockRows) {
  struct Running {
    Running() { gScansRunning.fetch_add(1); }
    ~Running() { gScansRunning.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running;
  const size_t n = w.ids.size();
  const size_t cores = std::max<size_t>(1, usableProcessors() / std::max<size_t>(1, gScansRunning.load()));
  const size_t shares = std::clamp<size_t>(n / kRowsPerShare, 1, cores);
  std::vector<std::vector<ShareHits>> found(shares, std::vector<ShareHits>(asks.size()));
  runShares(shares, [&](size_t share) {
    const size_t first = n * share / shares;
    const size_t end = n * (share + 1) / shares;
    // The blocks from the share's end back: later rows, most often the
    // newer, are kept first and fewer rows then go into the heaps.
    for (size_t blockEnd = end; blockEnd > first;) {
      const size_t blockFirst = blockEnd - std::min(blockRows, blockEnd - first);
      const bool allPlain = std::find(w.plains.begin() + static_cast<ptrdiff_t>(blockFirst),
                                      w.plains.begin() + static_cast<ptrdiff_t>(blockEnd),
                                      uint8_t{0}) == w.plains.begin() + static_cast<ptrdiff_t>(blockEnd);
      for (size_t a = 0; a < asks.size(); ++a) {
        ShareHits& hits = found[share][a];
        const std::vector<WordGroup>& groups = asks[a]->groups;
        if (groups.size() == 1) {
          matchGroup(w, groups.front(), blockFirst, blockEnd, allPlain, hits.masks);
          keepBest(
              w, *asks[a], blockFirst, blockEnd, [&](size_t i) { return bitsSet(hits.masks[i]); }, hits);
          continue;
        }
        hits.matched.assign(blockEnd - blockFirst, 0);
        for (const WordGroup& group : groups) {
          matchGroup(w, group, blockFirst, blockEnd, allPlain, hits.masks);
          for (size_t i = 0; i < hits.masks.size(); ++i) hits.matched[i] += bitsSet(hits.masks[i]);
        }
        keepBest(
            w, *asks[a], blockFirst, blockEnd, [&](size_t i) { return hits.matched[i]; }, hits);
      }
      blockEnd = blockFirst;
    }
  });
  std::vector<std::vector<RankedRow>> rows(asks.size());
  for (auto& share : found) {
    for (size_t a = 0; a < asks.size(); ++a) rows[a].insert(rows[a].end(), share[a].best.begin(), share[a].best.end());
  }
  return rows;
}

}  // namespace

// A match waiting for a scan, or in one: the texts it reads, what it asks
// and, once done, its kept rows or the scan's failure.
struct Catalog::WordScan {
  std::shared_ptr<const WordFlat> flat;
  WordAsk ask;
  std::vector<RankedRow> hits;
  std::exception_ptr failure;
  bool done = false;  // under wordScanLock_
};

void Catalog::scanWords(WordScan& mine) {
  MutexLock lock(wordScanLock_);
  wordScansWaiting_.push_back(&mine);
  while (!mine.done) {
    if (wordScanRunning_) {
      wordScanEnded_.wait(lock.unique());
      continue;
    }
    // This match starts the next scan, for every match waiting on its texts.
    std::vector<WordScan*> batch;
    std::erase_if(wordScansWaiting_, [&](WordScan* scan) {
      if (scan->flat != mine.flat) return false;
      batch.push_back(scan);
      return true;
    });
    wordScanRunning_ = true;
    lock.unlock();
    try {
      if (wordScanStarts_) wordScanStarts_(batch.size());
      std::vector<const WordAsk*> asks;
      for (const WordScan* scan : batch) asks.push_back(&scan->ask);
      std::vector<std::vector<RankedRow>> rows = scanRows(*mine.flat, asks, std::max<size_t>(1, wordScanBlockRows_));
      for (size_t a = 0; a < batch.size(); ++a) batch[a]->hits = std::move(rows[a]);
    } catch (...) {
      // Rethrown by each match of the scan on its own thread.
      for (WordScan* scan : batch) scan->failure = std::current_exception();
    }
    lock.lock();
    for (WordScan* scan : batch) scan->done = true;
    wordScanRunning_ = false;
    wordScanEnded_.notify_all();
  }
  if (mine.failure) std::rethrow_exception(mine.failure);
}

std::unique_ptr<Catalog::WordRows, Catalog::WordRowsDeleter> Catalog::readWordRows(const std::filesystem::path& file,
                                                                                  sqlite3* db) {
  // Read-only connections of their own beside db (or for all shares without
  // one), one per share of the ids after the first, each in a read
  // transaction.
  auto open = [&file] {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> own(handle, &sqlite3_close);
    if (rc != SQLITE_OK) {
      throw CatalogError("open: " + std::string(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
    }
    step(own.get(), "BEGIN", {}, [](const Row&) {});
    return own;
  };
  auto first = db ? std::unique_ptr<sqlite3, int (*)(sqlite3*)>(nullptr, &sqlite3_close) : open();
  if (first) db = first.get();
  int64_t lowest = 0;
  int64_t highest = -1;
  step(db, "SELECT min(id), max(id) FROM items", {}, [&](const Row& r) {
    lowest = r.integer(0);
    highest = r.integer(1);
  });
  const auto span = static_cast<uint64_t>(highest - lowest) + 1;
  const size_t shares = highest < lowest ? 1 : std::clamp<size_t>(span / kRowsPerShare, 1, usableProcessors());
  TagTexts tags;
  step(db, std::string(kWordTags) + kWordTagOrder, {}, [&](const Row& r) { addTag(tags, r); });
  // Each share builds its id range's part of the flat copy.
  std::vector<std::shared_ptr<const WordFlat>> parts(shares);
  runShares(shares, [&](size_t share) {
    auto own = share == 0 ? std::unique_ptr<sqlite3, int (*)(sqlite3*)>(nullptr, &sqlite3_close) : open();
    const int64_t from = lowest + static_cast<int64_t>(span * share / shares);
    const int64_t to = lowest + static_cast<int64_t>(span * (share + 1) / shares);  // past the share
    WordFlatBuilder part;
    step(own ? own.get() : db, std::string(kWordColumns) + " AND id >= ? AND id < ?" + kWordOrder, {from, to},
         [&](const Row& r) { part.addRead(r, tags); });
    parts[share] = part.finish();
    // Ignored on failure: ending a read transaction changes nothing, and closing ends it anyway.
    if (own) sqlite3_exec(own.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  // Ignored on failure: ending a read transaction changes nothing, and closing ends it anyway.
  if (first) sqlite3_exec(first.get(), "COMMIT", nullptr, nullptr, nullptr);
  std::unique_ptr<WordRows, WordRowsDeleter> rows(new WordRows);
  rows->flat = parts.size() == 1 ? parts.front() : joined(parts);
  return rows;
}

void Catalog::keepWordRows(std::unique_ptr<WordRows, WordRowsDeleter> rows) {
  if (words_ && words_->loaded) return;
  rows->loaded = true;
  rows->dirty.clear();
  words_ = std::move(rows);
}

void Catalog::prepareWordRows(CountsAhead* ahead) {
  MutexLock reading(wordsRead_);
  wordsReadRunning_.store(true);
  struct Ended {
    std::atomic<bool>& running;
    ~Ended() { running.store(false); }
  } ended{wordsReadRunning_};
  if (ahead != nullptr && adoptWordRows(*ahead)) return;
  {
    RecursiveMutexLock lock(connectionLock_);
    noteOutsideWrites();
    if (words_ && words_->loaded) return;
    wordsReading_ = true;
    wordsSpoilt_ = false;
    wordsChangedMeanwhile_.clear();
  }
  std::unique_ptr<WordRows, WordRowsDeleter> fresh;
  try {
    // On connections of their own in read transactions: a row written
    // meanwhile through the catalog is read again by the next match, an
    // outside write spoils the read.
    fresh = readWordRows(path_, nullptr);
  } catch (...) {
    RecursiveMutexLock lock(connectionLock_);
    wordsReading_ = false;
    throw;
  }
  RecursiveMutexLock lock(connectionLock_);
  noteOutsideWrites();
  wordsReading_ = false;
  if (wordsSpoilt_ || (words_ && words_->loaded)) return;
  fresh->loaded = true;
  fresh->dirty = std::move(wordsChangedMeanwhile_);
  wordsChangedMeanwhile_.clear();
  words_ = std::move(fresh);
}

std::vector<Catalog::MatchedItem> Catalog::itemsMatchingAny(const std::vector<std::string>& words,
                                                            const std::optional<Kind>& kind, int64_t limit,
                                                            const std::optional<std::string>& source) {
  if (words.empty()) return {};
  if (wordsReadRunning_.load()) {
    MutexLock wait(wordsRead_);  // the texts being read ahead: only that is waited for
  }
  std::shared_ptr<const WordFlat> flat;
  {
    RecursiveMutexLock lock(connectionLock_);
    noteOutsideWrites();
    refreshWordRows();
    flat = words_->flat;
  }
  // Scanned without the lock: the flat copy is never changed once built.
  const WordFlat& w = *flat;

  WordScan scan;
  scan.flat = flat;
  WordAsk& ask = scan.ask;
  // The kinds that count: the one asked for, or every kind but "other".
  const std::string kindValue = kind ? rawValue(*kind) : std::string();
  ask.kindCounts.resize(w.kinds.size());
  for (size_t code = 0; code < w.kinds.size(); ++code) {
    ask.kindCounts[code] = kind ? w.kinds[code] == kindValue : w.kinds[code] != "other";
  }
  if (source && !source->empty()) {
    auto found = std::find(w.sources.begin(), w.sources.end(), *source);
    if (found == w.sources.end()) return {};
    ask.sourceCode = static_cast<uint32_t>(found - w.sources.begin());
  }
  const size_t keep = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
  ask.keep = keep;
  ask.groups = wordGroups(words);
  scanWords(scan);
  std::vector<RankedRow>& hits = scan.hits;
  const size_t kept = std::min(hits.size(), keep);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(kept), hits.end(), rankedBefore);
  hits.resize(kept);
  if (hits.empty()) return {};

  std::vector<int64_t> ids;
  for (const RankedRow& hit : hits) ids.push_back(w.ids[hit.row]);
  std::unordered_map<int64_t, Item> byID;
  for (Item& item : items().items(ids, false)) byID.emplace(item.id, std::move(item));
  std::vector<MatchedItem> out;
  for (const RankedRow& hit : hits) {
    auto found = byID.find(w.ids[hit.row]);
    if (found != byID.end()) out.push_back(MatchedItem{std::move(found->second), hit.matched});
  }
  return out;
}

}  // namespace quorvin
