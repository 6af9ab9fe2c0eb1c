#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

class Catalog;

// Faces and the people they are grouped into. A view of its catalog,
// reached as catalog.people(); any thread.
// Lock: none of its own; every call runs under the catalog's connection
// lock, which also guards the kept answer of peopleNames.
class PeopleStore : public CatalogRecords {
 public:
  explicit PeopleStore(Catalog& catalog) : catalog_(catalog) {}
  PeopleStore(const PeopleStore&) = delete;
  PeopleStore& operator=(const PeopleStore&) = delete;

  // Stores a face (the box with a positive size) and returns its id.
  int64_t addFace(int64_t itemID, int64_t personID, double ts, Box box, double quality,
                  const std::vector<float>& embedding);
  // A new unnamed person; returns its id.
  int64_t newPerson();
  void setPersonName(int64_t personID, const std::string& name);
  // Sets the cover while none is chosen, and only to a face of that person.
  void setPersonCover(int64_t personID, int64_t faceID);
  // Records two people as different, stored as (smaller, larger).
  void markNotSame(int64_t a, int64_t b);
  // Moves every face of source to target and deletes source, in one
  // transaction. Merging a person into itself changes nothing and returns an
  // empty undo.
  MergeUndo mergePeople(int64_t source, int64_t target);
  // In one transaction, moves the remembered faces that still exist to a new
  // unnamed person and returns its id; absent, and nothing made, when none of
  // them is left.
  std::optional<int64_t> unmerge(const MergeUndo& undo);
  // Deletes the person's faces and the person in one transaction; returns the
  // ids of the faces it deleted.
  std::vector<int64_t> deletePerson(int64_t personID);
  // The person has a row (with or without faces).
  bool hasPerson(int64_t personID);
  // People with at least minFaces faces on live items, named ones first,
  // then by the number of items showing them.
  std::vector<Person> people(int64_t minFaces, int64_t limit);
  // The ids and names of those people in that order (ties by id), without
  // their counts and covers: what a search needs to find names in a query.
  // Kept between calls while no people, face or item liveness changed.
  std::vector<PersonName> peopleNames(int64_t minFaces, int64_t limit);
  // People with a face in the item, named ones first.
  std::vector<PersonInItem> peopleIn(int64_t itemID);
  // Every stored face, those on items in the trash too.
  std::vector<FaceEmbedding> allFaceEmbeddings();
  // Live items showing the person, newest first.
  std::vector<Item> itemsOf(int64_t personID, int64_t limit);
  std::unordered_set<int64_t> itemIDs(int64_t personID);
  // The largest face id, 0 without faces.
  int64_t maxFaceID();
  // The person's faces, best quality first.
  std::vector<FaceOnItem> faces(int64_t personID, int64_t limit);
  std::optional<Face> face(int64_t faceID);
  std::set<std::pair<int64_t, int64_t>> notSamePairs();

 private:
  Catalog& catalog_;
};

}  // namespace quorvin
