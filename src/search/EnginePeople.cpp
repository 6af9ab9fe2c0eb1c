// People: the listing, suggestions of two people that may be one, renames
// with the check for a name already taken, merges and their undo, and
// forgetting a person.
#include "search/EnginePeople.h"

#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "analysis/Faces.h"
#include "catalog/PeopleStore.h"
#include "indexer/Indexer.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kListedMinFaces = 2;
constexpr float kSuggestionSimilarity = 0.42f;
constexpr int64_t kSuggestionPeople = 100'000;
constexpr int64_t kNameCheckPeople = 10'000;

// The indexer's face clusters; null without face support.
std::shared_ptr<FaceClusters> clustersOf(const Indexer& indexer) {
  std::optional<Indexer::Faces> faces = indexer.faces();
  return faces ? faces->clusters : nullptr;
}

void append(std::vector<int64_t>& to, const std::vector<int64_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

Engine::People::PersonError::PersonError(Case which, int64_t id, std::string name)
    : std::runtime_error(which == Case::nameTaken ? "name taken" : "not found"),
      case_(which),
      id_(id),
      name_(std::move(name)) {}

Engine::People::PersonError Engine::People::PersonError::nameTaken(int64_t id, std::string name) {
  return PersonError(Case::nameTaken, id, std::move(name));
}

Engine::People::PersonError Engine::People::PersonError::notFound(int64_t id) {
  return PersonError(Case::notFound, id, "");
}

std::vector<Catalog::Person> Engine::People::people(int64_t limit) {
  try {
    return engine_.catalog_->people().people(kListedMinFaces, clampedLimit(limit));
  } catch (const Catalog::CatalogError&) {
    return {};
  }
}

std::vector<Engine::Result> Engine::People::itemsOf(int64_t person, int64_t limit) {
  std::vector<Catalog::Item> items;
  try {
    items = engine_.catalog_->people().itemsOf(person, clampedLimit(limit));
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  auto cache = engine_.volumeCache();
  std::vector<Result> list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(engine_.listed(item, *cache));
  return list;
}

std::vector<Engine::People::MergeSuggestion> Engine::People::mergeSuggestions(int64_t limit) {
  const size_t wanted = static_cast<size_t>(clampedLimit(limit));
  std::shared_ptr<FaceClusters> clusters = clustersOf(*engine_.indexer_);
  if (!clusters || wanted == 0) return {};
  std::unordered_map<int64_t, Catalog::Person> byID;
  try {
    for (auto& person : engine_.catalog_->people().people(1, kSuggestionPeople))
      byID.emplace(person.id, std::move(person));
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  std::set<std::pair<int64_t, int64_t>> different;
  try {
    different = engine_.catalog_->people().notSamePairs();
  } catch (const Catalog::CatalogError&) {
    different.clear();
  }
  std::vector<MergeSuggestion> pairs;
  for (const auto& candidate : clusters->mergeSuggestions(kSuggestionSimilarity)) {
    if (different.count({candidate.a, candidate.b}) != 0) continue;
    auto a = byID.find(candidate.a), b = byID.find(candidate.b);
    if (a == byID.end() || b == byID.end()) continue;
    if (a->second.faceCount < 2 && b->second.faceCount < 2) continue;
    if (!a->second.name.empty() && !b->second.name.empty()) continue;
    pairs.push_back({a->second, b->second, candidate.sim});
    if (pairs.size() == wanted) break;
  }
  return pairs;
}

void Engine::People::markNotSame(int64_t a, int64_t b) { engine_.catalog_->people().markNotSame(a, b); }

void Engine::People::renamePerson(int64_t id, const std::string& name) {
  const std::string trimmed = trimmedSpacesAndLineBreaks(name);
  if (!trimmed.empty()) {
    const std::string key = folded(trimmed);
    for (const auto& other : engine_.catalog_->people().peopleNames(1, kNameCheckPeople)) {
      if (other.id == id) continue;
      const std::string otherName = trimmedSpacesAndLineBreaks(other.name);
      // An unnamed person holds no name, not even one that folds to nothing.
      if (!otherName.empty() && folded(otherName) == key) throw PersonError::nameTaken(other.id, other.name);
    }
  }
  engine_.catalog_->people().setPersonName(id, trimmed);
}

void Engine::People::checkMerge(int64_t source, int64_t target) {
  for (int64_t id : {source, target}) {
    if (!engine_.catalog_->people().hasPerson(id)) throw PersonError::notFound(id);
  }
}

Catalog::MergeUndo Engine::People::mergePeople(int64_t source, int64_t target) {
  checkMerge(source, target);
  Catalog::MergeUndo undo = engine_.catalog_->people().mergePeople(source, target);
  if (std::shared_ptr<FaceClusters> clusters = clustersOf(*engine_.indexer_)) {
    clusters->merge(source, target);
    // A worker that had the source from the clusters before they were
    // relabelled may have filed its face under the source meanwhile.
    try {
      append(undo.faceIDs, engine_.catalog_->people().mergePeople(source, target).faceIDs);
    } catch (const Catalog::CatalogError&) {
      // The merge stands; such a face stays under the deleted person.
    }
  }
  return undo;
}

std::optional<int64_t> Engine::People::unmerge(const Catalog::MergeUndo& undo) {
  std::optional<int64_t> id = engine_.catalog_->people().unmerge(undo);
  if (!id) return std::nullopt;
  if (!undo.name.empty()) {
    try {
      renamePerson(*id, undo.name);
    } catch (const std::exception&) {
      // The name was taken meanwhile, or could not be checked: the person stays unnamed.
    }
  }
  if (std::shared_ptr<FaceClusters> clusters = clustersOf(*engine_.indexer_)) {
    try {
      clusters->load(engine_.catalog_->people().allFaceEmbeddings());
    } catch (const Catalog::CatalogError&) {
      // The clusters count the faces as the merge target's until the next reload.
    }
  }
  return id;
}

void Engine::People::forgetPerson(int64_t id) {
  std::vector<int64_t> faces = engine_.catalog_->people().deletePerson(id);
  if (std::shared_ptr<FaceClusters> clusters = clustersOf(*engine_.indexer_)) {
    clusters->remove(id);
    // As for a merge: a face a worker filed under the person meanwhile.
    try {
      append(faces, engine_.catalog_->people().deletePerson(id));
    } catch (const Catalog::CatalogError&) {
      // The person is forgotten; such a face stays without a person.
    }
  }
  for (int64_t face : faces) {
    std::error_code ignored;  // a crop that cannot be removed only wastes its space
    fs::remove(faceCropPath(face), ignored);
  }
}

fs::path Engine::People::faceCropPath(int64_t faceID) const {
  return engine_.catalog_->thumbsDir() / ("face-" + std::to_string(faceID) + ".jpg");
}

}  // namespace quorvin
