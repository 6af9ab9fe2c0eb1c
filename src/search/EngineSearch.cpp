// The entry of a text search: the word search over other files, the people
// named in a query and the listing of their items, and the filter window.
#include <algorithm>
#include <chrono>

#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/ReportStore.h"
#include "platform/UnicodeText.h"
#include "search/Engine.h"
#include "search/QueryWords.h"

namespace quorvin {

namespace {

using Clock = std::chrono::steady_clock;

// Answers a text search by one of three roads: words in the paths of other files, the items of
// named people, or the visual search for the rest. peopleNamed splits a query into people and
// remaining text, and namesOnly decides from that split whether a listing is enough. unreadQuery
// makes the same split, to tell which text the visual road would use. Restrictions travel as
// optional id sets, where absent means unrestricted and empty means that nothing qualifies.
constexpr int64_t kPeopleConsidered = 500;

}  // namespace

double Engine::secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Engine::Result Engine::nameResult(Catalog::Item item, const VolumeMap& cache) {
  Result result;
  result.score = 1.0f;
  result.z = kMatchedZ;
  result.ts = -1;
  result.volume = volumeIn(cache, item.volumeUUID);
  result.byName = true;
  // Moved last, because the volume lookup above still reads the item.
  result.item = std::move(item);
  return result;
}

// Intersects in place: {1, 2, 3} with {2, 3, 4} leaves {2, 3}. An absent set becomes a copy of
// `with`, while an empty one stays empty. The smaller set is walked and the larger one probed.
void Engine::narrow(std::optional<std::unordered_set<int64_t>>& set, const std::unordered_set<int64_t>& with) {
  if (!set) {
    set = with;
    return;
  }
  const bool setIsSmaller = set->size() <= with.size();
  const auto& smaller = setIsSmaller ? *set : with;
  const auto& larger = setIsSmaller ? with : *set;
  std::unordered_set<int64_t> both;
  for (int64_t id : smaller) {
    if (larger.count(id)) both.insert(id);
  }
  // Assigned only now, since `smaller` or `larger` refers to the old set during the loop.
  set = std::move(both);
}

// Kind, source and person are not applied here; a caller has to handle them itself.
std::optional<std::unordered_set<int64_t>> Engine::window(const Filters& filters) {
  std::optional<std::unordered_set<int64_t>> ids = catalog_->items().itemIDs(
      filters.from, filters.to, filters.volume, filters.duration, filters.place, filters.format);
  if (filters.look) narrow(ids, itemIDs(*filters.look));
  return ids;
}

// Finds the people whose names stand in the query as runs of whole words, and returns them with
// the words left over. When nobody is found, or the catalog fails, the query comes back untouched
// rather than folded.
Engine::NamedPeople Engine::peopleNamed(const std::string& query) {
  struct Candidate {
    int64_t id;
    std::string name;
    std::vector<std::string> words;
  };
  std::vector<Catalog::PersonName> people;
  try {
    people = catalog_->people().peopleNames(1, kPeopleConsidered);
  } catch (const Catalog::CatalogError&) {
    // Nobody is named.
  }
  std::vector<Candidate> candidates;
  for (const auto& person : people) {
    if (QueryWords::characterCount(trimmedSpaces(person.name)) < 2) continue;
    std::vector<std::string> words = QueryWords::nameWords(folded(person.name));
    // A name without words must be left out: an empty run would match any query at its first
    // position.
    if (!words.empty()) candidates.push_back({person.id, person.name, std::move(words)});
  }
  // A longer name is tried before a shorter one it contains.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.words.size() > b.words.size(); });
  if (candidates.empty()) return {{}, query};

  // Folded and split just as the names were, so that the words can be compared directly.
  std::vector<std::string> words = QueryWords::nameWords(folded(query));
  std::vector<NamedPerson> found;
  for (const auto& candidate : candidates) {
    const size_t n = candidate.words.size();
    if (words.size() < n) continue;
    // For the words anna, maria, beach and the people "Anna Maria" and "Anna", the longer name
    // takes the first two words and leaves beach, so "Anna" finds nothing.
    for (size_t p = 0; p + n <= words.size(); ++p) {
      if (!std::equal(candidate.words.begin(), candidate.words.end(), words.begin() + static_cast<ptrdiff_t>(p))) {
        continue;
      }
      bool known =
          std::any_of(found.begin(), found.end(), [&](const NamedPerson& person) { return person.id == candidate.id; });
      if (!known) found.push_back({candidate.id, candidate.name});
      // Words taken by one person are gone for the next, and the break lets each candidate claim
      // one run only.
      words.erase(words.begin() + static_cast<ptrdiff_t>(p), words.begin() + static_cast<ptrdiff_t>(p + n));
      break;
    }
  }
  if (found.empty()) return {{}, query};

  // Fillers go only once a name was found; a query without names keeps them.
  const auto& fillers = QueryWords::fillerWords();
  std::erase_if(
      words, [&](const std::string& word) { return std::find(fillers.begin(), fillers.end(), word) != fillers.end(); });
  return {std::move(found), joinedWords(words)};
}

// A query of names alone counts too, as all_of is true for an empty rest.
bool Engine::namesOnly(const NamedPeople& named) {
  if (named.people.empty()) return false;
  std::vector<std::string> rest = QueryWords::spaceWords(named.rest);
  const auto& media = QueryWords::mediaWords();
  return std::all_of(rest.begin(), rest.end(), [&](const std::string& w) { return media.count(w) > 0; });
}

// The text that still has to be understood before a visual search; absent when that road is not
// taken, the model is not ready, or the answer is cached. The choice of text must match the one in
// search, or a different text would be prepared.
std::optional<std::string> Engine::unreadQuery(const std::string& query, const Filters& filters) {
  if (filters.kind == Catalog::Kind::other || !understanding_->ready()) return std::nullopt;
  NamedPeople named = peopleNamed(query);
  if (namesOnly(named)) return std::nullopt;
  // The text of the visual road.
  std::string text = named.rest.empty() ? query : named.rest;
  if (!QueryUnderstanding::isUnderstandable(text) || QueryUnderstanding::key(text).empty() ||
      understanding_->cached(text))
    return std::nullopt;
  return text;
}

void Engine::prepareWordMatch(Catalog::CountsAhead* ahead) {
  try {
    catalog_->prepareWordRows(ahead);
  } catch (const Catalog::CatalogError&) {
    // Ignored on purpose: the first search reads the texts itself.
  }
}

Engine::SearchOutput Engine::search(const std::string& query, const Filters& filters, int64_t limit, bool useLLM) {
  // Taken first and handed on to visualSearch, so that the time for finding people can be counted.
  const Clock::time_point t0 = Clock::now();
  limit = clampedLimit(limit);

  if (filters.kind == Catalog::Kind::other) {
    // Words in the paths of other files; a query without words finds nothing.
    SearchOutput out;
    out.kind = Catalog::Kind::other;
    std::vector<std::string> words = QueryWords::spaceWords(QueryWords::lowercased(query));
    if (!words.empty()) {
      // Duration and place are passed as absent: they do not restrict other files.
      auto filter = catalog_->items().itemIDs(filters.from, filters.to, filters.volume, std::nullopt, std::nullopt,
                                              filters.format);
      auto cache = volumeCache();
      for (auto& item : catalog_->reports().itemsMatching(words, Catalog::Kind::other, limit, std::nullopt, filter)) {
        out.results.push_back(nameResult(std::move(item), *cache));
      }
    }
    out.elapsed = secondsSince(t0);
    out.llmReady = understanding_->ready();
    return out;
  }

  // Photos and videos ignore the format filter.
  Filters mediaFilters = filters;
  mediaFilters.format.reset();
  NamedPeople named = peopleNamed(query);

  // Items that show every named person (and `person`).
  std::optional<std::unordered_set<int64_t>> personFilter;
  // Each step intersects: one person on items {1, 2, 3} and another on {3, 4} leave {3}. Without
  // any person the filter stays absent.
  for (const auto& one : named.people) narrow(personFilter, catalog_->people().itemIDs(one.id));
  if (filters.person) narrow(personFilter, catalog_->people().itemIDs(*filters.person));

  if (namesOnly(named)) {
    std::vector<std::string> rest = QueryWords::spaceWords(named.rest);
    // An explicit kind wins over the words of the query; otherwise a single video word is enough
    // to list videos only.
    std::optional<Catalog::Kind> listedKind = filters.kind;
    if (!listedKind) {
      const auto& videos = QueryWords::videoWords();
      if (std::any_of(rest.begin(), rest.end(), [&](const std::string& w) { return videos.count(w) > 0; })) {
        listedKind = Catalog::Kind::video;
      }
    }
    std::optional<std::unordered_set<int64_t>> ids = window(mediaFilters);
    // Set for certain: namesOnly requires at least one named person, and the loop above narrowed
    // the filter for each.
    narrow(ids, *personFilter);
    auto cache = volumeCache();
    SearchOutput out;
    for (const auto& item :
         catalog_->reports().newestItems(listedKind, limit, filters.source, ids, Catalog::Order::new_)) {
      Result result = listed(item, *cache);
      result.z = kMatchedZ;
      result.byPerson = true;
      out.results.push_back(std::move(result));
    }
    out.kind = listedKind;
    out.elapsed = secondsSince(t0);
    out.llmReady = understanding_->ready();
    out.people = std::move(named.people);
    return out;
  }

  // A reference into `query` or `named`, not a copy, so `named.rest` must stay intact until the
  // visual search returns; only the people are moved out, afterwards.
  const std::string& text = named.rest.empty() ? query : named.rest;
  SearchOutput out = visualSearch(text, mediaFilters, limit, useLLM, personFilter, t0);
  out.people = std::move(named.people);
  return out;
}

}  // namespace quorvin
