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
#include <bit>
#include <cstring>
#include <string_view>

#include "catalog/Catalog.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace {

// SQLite's LIKE reads its operands as C strings.
std::string untilNul(std::string text) {
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

void foldASCII(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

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

#if defined(__x86_64__)
// The same, 32 positions at a time: a position is a candidate when the
// needle's first and last bytes are there.
template <class Hit>
__attribute__((target("avx2"))) size_t findNeedlesWide(const std::string& flat, const std::vector<size_t>& starts,
                                                       const std::vector<Needle>& needles, size_t& row, Hit& hit) {
  size_t longest = 0;
  for (const Needle& needle : needles) longest = std::max(longest, needle.text.size());
  const char* base = flat.data();
  const size_t size = flat.size();
  size_t at = 0;
  if (size < longest + 32) return 0;
  for (; at + longest + 31 < size; at += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at));
    for (const Needle& needle : needles) {
      const size_t last = needle.text.size() - 1;
      const __m256i first = _mm256_set1_epi8(needle.text[0]);
      const __m256i end = _mm256_set1_epi8(needle.text[last]);
      const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at + last));
      auto candidates = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(there, end))));
      while (candidates != 0) {
        const size_t offset = at + static_cast<size_t>(std::countr_zero(candidates));
        candidates &= candidates - 1;
        if (std::memcmp(base + offset + 1, needle.text.data() + 1, last) != 0) continue;
        hit(rowAt(starts, row, offset), needle.bit);
      }
    }
    row = rowAt(starts, row, at + 32);
  }
  return at;
}
#endif

// Every occurrence of every needle in one pass over the flat copy.
template <class Hit>
void findNeedles(const std::string& flat, const std::vector<size_t>& starts, const std::vector<Needle>& needles,
                 Hit hit) {
  if (needles.empty() || starts.size() < 2) return;
  size_t row = 0;
  size_t done = 0;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) done = findNeedlesWide(flat, starts, needles, row, hit);
#endif
  findNeedlesPlainly(flat, starts, needles, done, flat.size(), row, hit);
}

}  // namespace

// One live item's operands. `any` holds the lowered path, place and tags,
// `spaced` the padded text and transcript (A-Z folded, as LIKE ignores their
// case), each operand ended by a NUL.
struct Catalog::WordRow {
  int64_t id = 0;
  std::string kind;
  std::string source;
  double mtime = 0;
  std::string any;
  std::string spaced;
  bool plain = true;
};

// The rows by id, those to read again, and the flat copy a search scans.
struct Catalog::WordRows {
  std::unordered_map<int64_t, WordRow> rows;
  std::unordered_set<int64_t> dirty;
  bool loaded = false;
  // Rebuilt after a change: the rows in increasing id, their operands one
  // after another, and where each row's operands begin.
  bool flatReady = false;
  std::vector<const WordRow*> order;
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
};

void Catalog::WordRowsDeleter::operator()(WordRows* rows) const { delete rows; }

void Catalog::changedItemRow(int64_t id) {
  if (words_ && words_->loaded) {
    words_->dirty.insert(id);
    words_->flatReady = false;
  }
}

void Catalog::dropWordRows() {
  if (words_) words_->loaded = false;
}

void Catalog::refreshWordRows() {
  if (!words_) words_.reset(new WordRows);
  WordRows& w = *words_;
  const char* const columns =
      "SELECT id, kind, source, mtime, lower(rel_path), lower(place), ' ' || ocr || ' ', ' ' || speech || ' ' "
      "FROM items WHERE gone_at IS NULL";
  auto read = [&](const Row& r) {
    WordRow row;
    row.id = r.integer(0);
    row.kind = r.text(1);
    row.source = r.text(2);
    row.mtime = r.real(3);
    for (int column : {4, 5}) {
      std::string text = untilNul(r.text(column));
      row.plain = row.plain && plainUTF8(text);
      row.any += text;
      row.any += '\0';
    }
    for (int column : {6, 7}) {
      std::string text = untilNul(r.text(column));
      row.plain = row.plain && plainUTF8(text);
      foldASCII(text);
      row.spaced += text;
      row.spaced += '\0';
    }
    w.rows[row.id] = std::move(row);
  };
  auto readTags = [&](const std::string& sql, const std::vector<Value>& values) {
    each(sql, values, [&](const Row& r) {
      auto found = w.rows.find(r.integer(0));
      if (found == w.rows.end()) return;
      std::string text = untilNul(r.text(1));
      found->second.plain = found->second.plain && plainUTF8(text);
      found->second.any += text;
      found->second.any += '\0';
    });
  };
  if (!w.loaded) {
    w.rows.clear();
    each(columns, {}, read);
    readTags("SELECT item_id, lower(tag) FROM item_tags ORDER BY item_id, rowid", {});
  } else if (!w.dirty.empty()) {
    std::vector<int64_t> ids(w.dirty.begin(), w.dirty.end());
    for (int64_t id : ids) w.rows.erase(id);
    for (size_t start = 0; start < ids.size(); start += kIDsPerStatement) {
      const size_t n = std::min(kIDsPerStatement, ids.size() - start);
      std::vector<Value> values(ids.begin() + static_cast<ptrdiff_t>(start),
                                ids.begin() + static_cast<ptrdiff_t>(start + n));
      const std::string marks = placeholderList(n);
      each(std::string(columns) + " AND id IN (" + marks + ")", values, read);
      readTags("SELECT item_id, lower(tag) FROM item_tags WHERE item_id IN (" + marks + ") ORDER BY item_id, rowid",
               values);
    }
  } else if (w.flatReady) {
    return;
  }
  w.loaded = true;
  w.dirty.clear();

  w.order.clear();
  for (const auto& [id, row] : w.rows) w.order.push_back(&row);
  std::sort(w.order.begin(), w.order.end(), [](const WordRow* a, const WordRow* b) { return a->id < b->id; });
  w.any.clear();
  w.spaced.clear();
  w.anyStarts.clear();
  w.spacedStarts.clear();
  w.mtimes.clear();
  w.plains.clear();
  w.kindCodes.clear();
  w.kinds.clear();
  for (const WordRow* row : w.order) {
    w.anyStarts.push_back(w.any.size());
    w.any += row->any;
    w.spacedStarts.push_back(w.spaced.size());
    w.spaced += row->spaced;
    w.mtimes.push_back(row->mtime);
    w.plains.push_back(row->plain ? 1 : 0);
    auto kind = std::find(w.kinds.begin(), w.kinds.end(), row->kind);
    if (kind == w.kinds.end()) kind = w.kinds.insert(w.kinds.end(), row->kind);
    w.kindCodes.push_back(static_cast<uint32_t>(kind - w.kinds.begin()));
  }
  w.anyStarts.push_back(w.any.size());
  w.spacedStarts.push_back(w.spaced.size());
  w.flatReady = true;
}

std::vector<Catalog::MatchedItem> Catalog::itemsMatchingAny(const std::vector<std::string>& words,
                                                            const std::optional<Kind>& kind, int64_t limit,
                                                            const std::optional<std::string>& source) {
  if (words.empty()) return {};
  RecursiveMutexLock lock(tx_);
  noteOutsideWrites();
  refreshWordRows();
  const WordRows& w = *words_;
  const size_t n = w.order.size();
  std::vector<int64_t> matched(n, 0);

  // Each operand of the row from `start` to its end: the NUL-ended pieces.
  auto eachOperand = [](const std::string& flat, size_t start, size_t end, auto&& test) {
    while (start < end) {
      const char* piece = flat.data() + start;
      if (test(piece)) return true;
      start += std::strlen(piece) + 1;
    }
    return false;
  };
  // Up to 64 words at a time, each a bit of the rows' masks.
  std::vector<uint64_t> masks(n);
  for (size_t group = 0; group < words.size(); group += 64) {
    const size_t count = std::min<size_t>(64, words.size() - group);
    std::fill(masks.begin(), masks.end(), 0);
    struct Word {
      std::string anyPattern;
      std::string spacedPattern;
      bool literal = false;
    };
    std::vector<Word> patterns;
    // The plain words' needles, searched for in one pass over each flat copy.
    std::vector<Needle> anyNeedles;
    std::vector<Needle> spacedNeedles;
    std::vector<std::string> texts;
    texts.reserve(2 * count);
    for (size_t k = 0; k < count; ++k) {
      const std::string w0 = lowercased(words[group + k]);
      Word word;
      // The patterns as bound before: SQLite reads them up to a NUL.
      word.anyPattern = untilNul("%" + w0 + "%");
      word.spacedPattern = untilNul("% " + w0 + "%");
      word.literal =
          word.anyPattern.size() == w0.size() + 2 && w0.find_first_of("%_") == std::string::npos && plainUTF8(w0);
      patterns.push_back(word);
      if (!word.literal) continue;
      std::string needle = w0;
      foldASCII(needle);
      if (needle.empty()) {
        // "%%" holds for every path.
        for (size_t row = 0; row < n; ++row) {
          if (w.plains[row]) masks[row] |= uint64_t{1} << k;
        }
        continue;
      }
      texts.push_back(needle);
      anyNeedles.push_back({texts.back(), k});
      texts.push_back(" " + needle);
      spacedNeedles.push_back({texts.back(), k});
    }
    // A hit lies within one operand (no needle holds a NUL); only rows of
    // plain text count it, the others are tested with LIKE below.
    auto hit = [&](size_t row, size_t k) {
      if (w.plains[row]) masks[row] |= uint64_t{1} << k;
    };
    findNeedles(w.any, w.anyStarts, anyNeedles, hit);
    findNeedles(w.spaced, w.spacedStarts, spacedNeedles, hit);
    for (size_t k = 0; k < count; ++k) {
      const Word& word = patterns[k];
      auto like = [](const std::string& pattern) {
        return [&pattern](const char* operand) { return sqlite3_strlike(pattern.c_str(), operand, 0) == 0; };
      };
      auto likeRow = [&](size_t row) {
        return eachOperand(w.any, w.anyStarts[row], w.anyStarts[row + 1], like(word.anyPattern)) ||
               eachOperand(w.spaced, w.spacedStarts[row], w.spacedStarts[row + 1], like(word.spacedPattern));
      };
      const uint64_t bit = uint64_t{1} << k;
      for (size_t row = 0; row < n; ++row) {
        if ((!word.literal || !w.plains[row]) && !(masks[row] & bit) && likeRow(row)) masks[row] |= bit;
      }
    }
    for (size_t row = 0; row < n; ++row) matched[row] += std::popcount(masks[row]);
  }

  // The kinds that count: the one asked for, or every kind but "other".
  const std::string kindValue = kind ? rawValue(*kind) : std::string();
  std::vector<uint8_t> kindCounts(w.kinds.size());
  for (size_t code = 0; code < w.kinds.size(); ++code) {
    kindCounts[code] = kind ? w.kinds[code] == kindValue : w.kinds[code] != "other";
  }
  struct Hit {
    int64_t matched;
    double mtime;
    size_t row;
  };
  std::vector<Hit> hits;
  for (size_t row = 0; row < n; ++row) {
    if (matched[row] == 0 || !kindCounts[w.kindCodes[row]]) continue;
    if (source && !source->empty() && w.order[row]->source != *source) continue;
    hits.push_back({matched[row], w.mtimes[row], row});
  }
  // Most words first, then newest, then in id order as the table is read.
  auto before = [](const Hit& a, const Hit& b) {
    if (a.matched != b.matched) return a.matched > b.matched;
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.row < b.row;
  };
  const size_t keep = limit < 0 ? hits.size() : std::min(hits.size(), static_cast<size_t>(limit));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), before);
  hits.resize(keep);
  if (hits.empty()) return {};

  std::vector<int64_t> ids;
  for (const Hit& hit : hits) ids.push_back(w.order[hit.row]->id);
  std::unordered_map<int64_t, Item> byID;
  for (Item& item : items(ids, false)) byID.emplace(item.id, std::move(item));
  std::vector<MatchedItem> out;
  for (const Hit& hit : hits) {
    auto found = byID.find(w.order[hit.row]->id);
    if (found != byID.end()) out.push_back(MatchedItem{std::move(found->second), hit.matched});
  }
  return out;
}

}  // namespace quorvin
