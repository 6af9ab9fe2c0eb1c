// The visual search: a query text becomes a query vector scored against every
// frame as z-scores, merged with word matches on the items' own texts,
// filtered, re-ranked by feedback and folded by copies.
#include <algorithm>
#include <cstdlib>
#include <future>
#include <system_error>

#include "analysis/Encoders.h"
#include "catalog/ItemStore.h"
#include "platform/PlainText.h"
#include "platform/UnicodeText.h"
#include "search/Engine.h"
#include "search/QueryWords.h"

namespace quorvin {

namespace {

using Clock = std::chrono::steady_clock;

// Weight of a partial word match in z-score units, used when QUORVIN_NAME_BONUS is absent or not a
// number. It is multiplied by the share of query words matched, so 2 words of 3 add 0.4 to a hit.
constexpr float kDefaultNameBonus = 0.6f;

}  // namespace

// A value that does not parse counts as absent, while "0" does parse and so switches the bonus
// off.
float Engine::nameBonusSetting(const char* value) {
  if (value == nullptr) return kDefaultNameBonus;
  return parseFiniteFloat(value).value_or(kDefaultNameBonus);
}

// Only the exact text "0" turns the template off; an empty value or "false" leaves it on.
bool Engine::templateSetting(const char* value) { return value == nullptr || std::string_view(value) != "0"; }

// The environment is read at the first call and kept for the life of the process; the static's
// initialisation lets several threads make that first call at once.
float Engine::nameBonus() {
  static const float bonus = nameBonusSetting(std::getenv("QUORVIN_NAME_BONUS"));
  return bonus;
}

bool Engine::useTemplateDefault() {
  static const bool useTemplate = templateSetting(std::getenv("QUORVIN_TEMPLATE"));
  return useTemplate;
}

// The template needs both the process-wide setting and a first word that is not on the no-template
// list. A listed word further on in the text has no effect.
std::vector<float> Engine::embedQuery(const std::string& text) {
  std::vector<std::string> words = QueryWords::spaceWords(text);
  const std::string first = words.empty() ? std::string() : words.front();
  const auto& plain = QueryWords::noTemplateWords();
  bool useTemplate = useTemplateDefault() && std::find(plain.begin(), plain.end(), first) == plain.end();
  return textEncoder_->embed(text, useTemplate);
}

// Splits the items that match a word into full ones, ready to list, and partial ones, kept only as
// a share for rankedHits to use as a bonus. Both kinds come out of the same limit * 4 rows. A
// one-word query has no partial matches.
Engine::NameMatches Engine::nameMatches(const std::string& text, const std::optional<Catalog::Kind>& kind,
                                        int64_t limit, const std::optional<std::string>& source,
                                        const VolumeMap& cache) {
  NameMatches matches;
  std::vector<std::string> words = QueryWords::queryWords(text);
  if (words.empty()) return matches;
  const auto count = static_cast<int64_t>(words.size());
  for (const auto& [item, matched] : catalog_->itemsMatchingAny(words, kind, limit * 4, source)) {
    if (matched == count) {
      matches.full.push_back(nameResult(item, cache));
    } else if (count >= 2) {
      // With three query words, an item matching two gets 2/3; the share stays below 1 because the
      // branch above took the full matches.
      matches.partial[item.id] = static_cast<float>(matched) / static_cast<float>(count);
    }
  }
  return matches;
}

// Works out everything the later steps need to know of the text: what to embed, the aspects, the
// kind and the understanding. Without useLLM only an understanding already cached is used, so the
// model is not asked.
Engine::VisualQuery Engine::visualQuery(const std::string& text, const std::optional<Catalog::Kind>& kind,
                                        bool useLLM) {
  VisualQuery query;
  // Kind hint, normalising and understanding.
  auto [hintKind, hintText] = QueryWords::kindHint(text);
  query.normalized = normalizer_.normalize(hintText);
  if (QueryUnderstanding::isUnderstandable(text)) {
    query.understood = useLLM ? understanding_->understand(text) : understanding_->cached(text);
  }
  const std::optional<QueryUnderstanding::Understanding>& understood = query.understood;
  // The local understood is a reference to query.understood, so the lines below see the pruned
  // understanding and not the one first read.
  if (understood) query.understood = QueryUnderstanding::pruned(*understood, hintText, query.normalized);

  // The caller's kind wins over a hint in the text. The understood kind comes last, and only
  // counts when the text itself mentions media.
  query.kind = kind ? kind : hintKind;
  if (!query.kind && understood && QueryWords::mentionsMedia(text)) query.kind = understood->kind();

  const bool scene = understood && understood->isSceneWithPerson();
  // The canonical text replaces the normalized one only for a scene with a person; rankedHits
  // compares the two to see whether that happened.
  query.embedText = query.normalized;
  if (scene && !understood->canonical().empty()) query.embedText = understood->canonical();

  if (scene) {
    // Aspects are embedded without the template, whatever the setting, as prompt() has already put
    // the label and value into words.
    for (const auto& [label, value] : understood->aspects()) {
      query.aspects.push_back(textEncoder_->embed(QueryUnderstanding::prompt(label, value), false));
    }
  }
  query.vector = embedQuery(query.embedText);
  return query;
}

// An absent result means no restriction, whereas an empty set lets nothing through; callers must
// keep the two apart. The kind is not covered here, so appendHits tests it itself.
std::optional<std::unordered_set<int64_t>> Engine::allowedItems(
    const Filters& filters, const std::optional<std::unordered_set<int64_t>>& personIDs) {
  std::optional<std::unordered_set<int64_t>> allowed;
  if (filters.source && !filters.source->empty()) narrow(allowed, catalog_->items().itemIDsFromSource(*filters.source));
  if (personIDs) narrow(allowed, *personIDs);
  if (auto windowSet = window(filters)) narrow(allowed, *windowSet);
  return allowed;
}

// Returns the ids of all allowed full matches, including those folded into a copy or left out by
// the limit, so that appendHits does not list them a second time.
std::unordered_set<int64_t> Engine::appendWordMatches(std::vector<Result>& full,
                                                      const std::optional<std::unordered_set<int64_t>>& allowed,
                                                      int64_t limit, CopyTable& copies,
                                                      const std::vector<Result>& answer) {
  // Must come before the ids are gathered, or items that are not allowed would land in the
  // returned set.
  if (allowed) {
    std::erase_if(full, [&](const Result& r) { return allowed->count(r.item.id) == 0; });
  }
  std::vector<int64_t> fullIDs;
  for (const auto& r : full) fullIDs.push_back(r.item.id);
  std::unordered_map<int64_t, std::string> fullHashes = catalog_->items().contentHashes(fullIDs);

  for (auto& result : full) {
    const std::string hash = hashIn(fullHashes, result.item.id);
    if (copies.foldCopy(hash)) continue;
    if (static_cast<int64_t>(answer.size()) >= limit) continue;  // later copies still count
    result.ts = listingPosition(result.item);
    copies.append(std::move(result), hash);
  }
  return std::unordered_set<int64_t>(fullIDs.begin(), fullIDs.end());
}

// The index filter knows nothing of the kind, so more hits are asked for when one is set: a limit
// of 10 asks for 20 hits without a kind and 60 with one.
std::vector<SearchIndex::ZHit> Engine::indexHits(const VisualQuery& query, int64_t limit,
                                                 const std::optional<std::unordered_set<int64_t>>& allowed) {
  // The index, asked for more than wanted: hits that are dropped below need
  // no second search.
  const int64_t k = query.kind ? limit * 6 : limit * 2;
  SearchIndex::Filter filter;
  // The filter refers to the caller's set and must not outlive this call. Without a set it stays
  // empty.
  if (allowed) filter = [&allowed](int64_t id) { return allowed->count(id) > 0; };
  return index_->searchZ(query.vector, query.aspects, k, filter);
}

// Applies the word bonus first and the feedback second, so learning works on the order the bonus
// gave. A partial match the index did not return is not added here.
std::vector<SearchIndex::ZHit> Engine::rankedHits(std::vector<SearchIndex::ZHit> hits, const VisualQuery& query,
                                                  const std::optional<std::unordered_set<int64_t>>& allowed,
                                                  const std::unordered_map<int64_t, float>& partial) {

  if (!partial.empty()) {
    for (auto& hit : hits) {
      if (auto found = partial.find(hit.itemID); found != partial.end()) {
        // With the default bonus, a hit at z 2.0 whose item matches half the words rises to 2.3
        // and passes one at 2.2.
        hit.z += found->second * nameBonus();
      }
    }
    // Stable, so hits with equal scores keep the order the index gave them.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchIndex::ZHit& a, const SearchIndex::ZHit& b) { return a.z > b.z; });
  }

  // Feedback is matched on the normalized text, not the canonical one. The vector is encoded again
  // only when the two differ.
  const std::vector<float> learningQuery =
      query.embedText == query.normalized ? query.vector : embedQuery(query.normalized);
  return applyLearning(hits, learningQuery, query.normalized, query.aspects, allowed);
}

// Goes through the hits best first and drops what the index could not rule out, such as a wrong
// kind or an item no longer read from the catalog.
void Engine::appendHits(const std::vector<SearchIndex::ZHit>& hits, const VisualQuery& query,
                        const std::optional<std::string>& source,
                        const std::optional<std::unordered_set<int64_t>>& allowed,
                        const std::unordered_set<int64_t>& matchedIDs, int64_t limit, const VolumeMap& cache,
                        CopyTable& copies, const std::vector<Result>& answer) {
  const bool sourceGiven = source && !source->empty();
  const HitItems read = readHits(hits);
  for (const auto& hit : hits) {
    const Catalog::Item* item = read.item(hit.itemID);
    if (item == nullptr || matchedIDs.count(hit.itemID)) continue;
    if (query.kind && item->kind != *query.kind) continue;
    if (sourceGiven && item->source != *source) continue;
    if (allowed && !allowed->count(hit.itemID)) continue;
    const std::string hash = hashIn(read.hashes, hit.itemID);
    if (copies.foldCopy(hash)) continue;
    // Word matches may already have filled the answer. Hits that are copies of them are still
    // folded in until the first one that is not.
    if (static_cast<int64_t>(answer.size()) >= limit) break;
    copies.append(hitResult(*item, hit, cache), hash);
    // Stops as soon as this hit fills the answer, so unlike in appendWordMatches, later copies are
    // not folded in.
    if (static_cast<int64_t>(answer.size()) >= limit) break;
  }
}

// Runs the whole search: understand the text, build the allowed set, match words and frames side
// by side, then list full word matches ahead of the ranked hits.
Engine::SearchOutput Engine::visualSearch(const std::string& text, const Filters& filters, int64_t limit, bool useLLM,
                                          const std::optional<std::unordered_set<int64_t>>& personIDs,
                                          Clock::time_point t0) {
  limit = clampedLimit(limit);
  const VisualQuery query = visualQuery(text, filters.kind, useLLM);
  // The allowed set: source, people, window and look.
  const std::optional<std::unordered_set<int64_t>> allowed = allowedItems(filters, personIDs);
  auto cache = volumeCache();

  // The word match runs on a thread of its own beside the index's pass.
  auto matchWords = [&] { return nameMatches(text, query.kind, limit, filters.source, *cache); };
  // Declared after the locals matchWords refers to. Should the index pass throw, this future's
  // destructor waits for the thread while those locals still exist.
  std::future<NameMatches> wordMatch;
  try {
    wordMatch = std::async(std::launch::async, matchWords);
  } catch (const std::system_error&) {
    // No thread to be had: the words are matched after the pass.
  }
  std::vector<SearchIndex::ZHit> found = indexHits(query, limit, allowed);
  // Items whose texts hold every query word come first.
  NameMatches matches = wordMatch.valid() ? wordMatch.get() : matchWords();
  std::vector<Result> answer;
  // Results enter answer through copies, so the size checks in both append steps see one shared
  // count against the limit.
  CopyTable copies(answer);
  const std::unordered_set<int64_t> matchedIDs = appendWordMatches(matches.full, allowed, limit, copies, answer);

  const std::vector<SearchIndex::ZHit> hits = rankedHits(std::move(found), query, allowed, matches.partial);
  appendHits(hits, query, filters.source, allowed, matchedIDs, limit, *cache, copies, answer);

  SearchOutput out;
  out.results = std::move(answer);
  // Reported only when the searched text differs by more than case and outer spaces from what was
  // typed.
  if (query.embedText != QueryWords::lowercased(trimmedSpaces(text))) out.normalizedQuery = query.embedText;
  out.understanding = query.understood;
  out.kind = query.kind;
  out.elapsed = secondsSince(t0);
  out.llmReady = understanding_->ready();
  return out;
}

}  // namespace quorvin
