// The word match of the search over texts kept in memory, in step with the
// catalog's writes: the same operands and LIKE tests as the statement
//   lower(rel_path) LIKE %w% OR ' '||ocr||' ' LIKE '% w%' OR ' '||speech||' '
//   LIKE '% w%' OR a lower(tag) LIKE %w% OR lower(place) LIKE %w%
// over the live items, without reading the rows per search.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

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
  for (const WordRow* row : w.order) {
    w.anyStarts.push_back(w.any.size());
    w.any += row->any;
    w.spacedStarts.push_back(w.spaced.size());
    w.spaced += row->spaced;
  }
  w.anyStarts.push_back(w.any.size());
  w.spacedStarts.push_back(w.spaced.size());
  w.flatReady = true;
}

std::vector<Catalog::MatchedItem> Catalog::itemsMatchingAny(const std::vector<std::string>& words,
                                                            const std::optional<Kind>& kind, int64_t limit,
                                                            const std::optional<std::string>& source) {
  if (words.empty()) return {};
  std::lock_guard<std::recursive_mutex> lock(tx_);
  noteOutsideWrites();
  refreshWordRows();
  const WordRows& w = *words_;
  const size_t n = w.order.size();
  std::vector<int64_t> matched(n, 0);
  std::vector<int32_t> lastWord(n, -1);

  // Each operand of the row from `start` to its end: the NUL-ended pieces.
  auto eachOperand = [](const std::string& flat, size_t start, size_t end, auto&& test) {
    while (start < end) {
      const char* piece = flat.data() + start;
      if (test(piece)) return true;
      start += std::strlen(piece) + 1;
    }
    return false;
  };
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string w0 = lowercased(words[k]);
    // The patterns as bound before: SQLite reads them up to a NUL.
    const std::string anyPattern = untilNul("%" + w0 + "%");
    const std::string spacedPattern = untilNul("% " + w0 + "%");
    auto count = [&](size_t row) {
      if (lastWord[row] == static_cast<int32_t>(k)) return;
      lastWord[row] = static_cast<int32_t>(k);
      ++matched[row];
    };
    auto likeRow = [&](size_t row) {
      auto like = [](const std::string& pattern) {
        return [&pattern](const char* operand) { return sqlite3_strlike(pattern.c_str(), operand, 0) == 0; };
      };
      return eachOperand(w.any, w.anyStarts[row], w.anyStarts[row + 1], like(anyPattern)) ||
             eachOperand(w.spaced, w.spacedStarts[row], w.spacedStarts[row + 1], like(spacedPattern));
    };
    const bool literal =
        anyPattern.size() == w0.size() + 2 && w0.find_first_of("%_") == std::string::npos && plainUTF8(w0);
    if (!literal) {
      for (size_t row = 0; row < n; ++row) {
        if (likeRow(row)) count(row);
      }
      continue;
    }
    // A plain word: every row whose operands hold it, found by scanning the
    // flat copies; rows of other text fall back to LIKE itself.
    std::string needle = w0;
    foldASCII(needle);
    const std::string spacedNeedle = " " + needle;
    auto scan = [&](const std::string& flat, const std::vector<size_t>& starts, const std::string& what) {
      const char* base = flat.data();
      size_t at = 0;
      while (at < flat.size()) {
        const void* hit = memmem(base + at, flat.size() - at, what.data(), what.size());
        if (hit == nullptr) break;
        const size_t offset = static_cast<size_t>(static_cast<const char*>(hit) - base);
        // The needle holds no NUL, so a hit lies within one operand.
        const size_t row =
            static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
        if (w.order[row]->plain) count(row);
        at = starts[row + 1];
      }
    };
    if (needle.empty()) {
      // "%%" holds for every path.
      for (size_t row = 0; row < n; ++row) {
        if (w.order[row]->plain) count(row);
      }
    } else {
      scan(w.any, w.anyStarts, needle);
      scan(w.spaced, w.spacedStarts, spacedNeedle);
    }
    for (size_t row = 0; row < n; ++row) {
      if (!w.order[row]->plain && lastWord[row] != static_cast<int32_t>(k) && likeRow(row)) count(row);
    }
  }

  const std::string kindValue = kind ? rawValue(*kind) : std::string();
  std::vector<size_t> hits;
  for (size_t row = 0; row < n; ++row) {
    if (matched[row] == 0) continue;
    const WordRow& r = *w.order[row];
    if (kind ? r.kind != kindValue : r.kind == "other") continue;
    if (source && !source->empty() && r.source != *source) continue;
    hits.push_back(row);
  }
  // Most words first, then newest, then in id order as the table is read.
  auto before = [&](size_t a, size_t b) {
    if (matched[a] != matched[b]) return matched[a] > matched[b];
    if (w.order[a]->mtime != w.order[b]->mtime) return w.order[a]->mtime > w.order[b]->mtime;
    return a < b;
  };
  const size_t keep = limit < 0 ? hits.size() : std::min(hits.size(), static_cast<size_t>(limit));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), before);
  hits.resize(keep);
  if (hits.empty()) return {};

  std::vector<int64_t> ids;
  for (size_t row : hits) ids.push_back(w.order[row]->id);
  std::unordered_map<int64_t, Item> byID;
  for (Item& item : items(ids, false)) byID.emplace(item.id, std::move(item));
  std::vector<MatchedItem> out;
  for (size_t row : hits) {
    auto found = byID.find(w.order[row]->id);
    if (found != byID.end()) out.push_back(MatchedItem{std::move(found->second), matched[row]});
  }
  return out;
}

}  // namespace quorvin
