// Faces, the people they are grouped into, and the listings built from them.
#include "catalog/PeopleStore.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "catalog/Catalog.h"
#include "platform/Checks.h"

namespace quorvin {

namespace {

using Row = Catalog::Row;
using Value = Catalog::Value;

// Columns: id, item_id, person_id, ts, x, y, w, h, quality.
const char* const kFaceColumns = "SELECT id,item_id,person_id,ts,x,y,w,h,quality FROM faces";

// Reads by position, so the indexes must follow the column order of kFaceColumns: a column added
// in the middle there shifts each later index here. The embedding is not among the columns and a
// Face does not carry it.
Catalog::Face mapFace(const Catalog::Row& row) {
  Catalog::Face face;
  face.id = row.integer(0);
  face.itemID = row.integer(1);
  face.personID = row.integer(2);
  face.ts = row.real(3);
  face.box = {row.real(4), row.real(5), row.real(6), row.real(7)};
  face.quality = row.real(8);
  return face;
}

// A chosen cover counts only while that face is the person's own and its item
// is live; otherwise the person's best live face stands in.
const char* const kPeopleSQL =
    "SELECT p.id, p.name,\n"
    "    -- the chosen cover, unless its file was rescanned or removed (its face row is then gone): best face left\n"
    "    COALESCE((SELECT fx.id FROM faces fx JOIN items ix ON ix.id = fx.item_id AND ix.gone_at IS NULL"
    " WHERE fx.id = p.cover_face AND fx.person_id = p.id),\n"
    "    (SELECT f3.id FROM faces f3 JOIN items i3 ON i3.id = f3.item_id AND i3.gone_at IS NULL\n"
    "    WHERE f3.person_id = p.id ORDER BY f3.quality DESC LIMIT 1)),\n"
    "    COUNT(f.id), COUNT(DISTINCT f.item_id),\n"
    "    COUNT(DISTINCT CASE WHEN it.remote <> '' THEN f.item_id END),\n"
    "    (SELECT f2.id FROM faces f2 JOIN items i2 ON i2.id = f2.item_id AND i2.gone_at IS NULL AND i2.remote = ''\n"
    "    WHERE f2.person_id = p.id ORDER BY f2.quality DESC LIMIT 1),\n"
    "    (SELECT f2.id FROM faces f2 JOIN items i2 ON i2.id = f2.item_id AND i2.gone_at IS NULL AND i2.remote <> ''\n"
    "    WHERE f2.person_id = p.id ORDER BY f2.quality DESC LIMIT 1)\n"
    "    FROM people p JOIN faces f ON f.person_id = p.id JOIN items it ON it.id = f.item_id AND it.gone_at IS NULL\n"
    "    GROUP BY p.id HAVING COUNT(f.id) >= ?\n"
    "    ORDER BY (p.name != '') DESC, COUNT(DISTINCT f.item_id) DESC LIMIT ?";

}  // namespace

// Takes both ids as given, without looking for their rows first. The box is normalised before the
// insert, so the stored w and h are not negative.
int64_t PeopleStore::addFace(int64_t itemID, int64_t personID, double ts, Box box, double quality,
                             const std::vector<float>& embedding) {
  // A box of negative size keeps its area with the origin at its smallest corner.
  if (box.w < 0) {
    // The origin has to move before the width is negated: x = 10 with w = -4 becomes x = 6, w = 4,
    // while the other order would give x = 14.
    box.x += box.w;
    box.w = -box.w;
  }
  if (box.h < 0) {
    box.y += box.h;
    box.h = -box.h;
  }
  // Held over both the insert and the id lookup, because the last row id belongs to the
  // connection: an insert by another thread in between would make this return the id of that row.
  RecursiveMutexLock lock(catalog_.connectionLock_);
  catalog_.run("INSERT INTO faces(item_id,person_id,ts,x,y,w,h,quality,emb) VALUES(?,?,?,?,?,?,?,?,?)",
               {itemID, personID, ts, box.x, box.y, box.w, box.h, quality, Catalog::encodeEmbedding(embedding)});
  return catalog_.lastInsertRowID();
}

// The empty name is what marks a person as unnamed; the listings sort on it. unmerge calls this
// inside its transaction, and the lock is recursive, so a thread that already holds it can enter
// again.
int64_t PeopleStore::newPerson() {
  RecursiveMutexLock lock(catalog_.connectionLock_);
  catalog_.run("INSERT INTO people(name,created_at) VALUES('',?)", {Catalog::currentTime()});
  return catalog_.lastInsertRowID();
}

// An empty name makes the person unnamed again, and an id without a row changes nothing.
void PeopleStore::setPersonName(int64_t personID, const std::string& name) {
  catalog_.run("UPDATE people SET name=? WHERE id=?", {name, personID});
}

// A cover of NULL or 0 counts as none chosen. The numbered parameters let two values fill all four
// places, so their order in the list is face first, then person. A refused cover is not reported
// to the caller.
void PeopleStore::setPersonCover(int64_t personID, int64_t faceID) {
  catalog_.run(
      "UPDATE people SET cover_face=?1 WHERE id=?2 AND (cover_face IS NULL OR cover_face=0)"
      " AND EXISTS(SELECT 1 FROM faces WHERE id=?1 AND person_id=?2)",
      {faceID, personID});
}

// Ordering the ids makes (7, 3) and (3, 7) the same row, (3, 7). OR IGNORE drops a row that would
// break a uniqueness constraint instead of raising an error.
void PeopleStore::markNotSame(int64_t a, int64_t b) {
  catalog_.run("INSERT OR IGNORE INTO people_not_same(a, b) VALUES(?, ?)", {std::min(a, b), std::max(a, b)});
}

// The undo holds the source's face ids, name and cover but not its id, which is why unmerge has to
// make a new person.
Catalog::MergeUndo PeopleStore::mergePeople(int64_t source, int64_t target) {
  // Merging a person into itself would delete it and orphan its faces.
  if (source == target) return {};
  return catalog_.transaction([&] {
    MergeUndo undo;
    // Must be read before the update below: once moved, these faces can't be told from those the
    // target already had.
    undo.faceIDs =
        catalog_.query("SELECT id FROM faces WHERE person_id=?", {source}, [](const Row& r) { return r.integer(0); });
    // Read while the source still has its row. If it has none, name and cover keep the defaults of
    // an empty MergeUndo and the faces are moved all the same.
    auto person = catalog_.queryFirst("SELECT name, cover_face FROM people WHERE id=?", {source},
                                      [](const Row& r) { return std::make_pair(r.text(0), r.optionalInteger(1)); });
    if (person) std::tie(undo.name, undo.cover) = *person;
    // The faces move before the person is deleted, so that at no step a face refers to a person
    // that is gone.
    catalog_.run("UPDATE faces SET person_id=? WHERE person_id=?", {target, source});
    catalog_.run("DELETE FROM people WHERE id=?", {source});
    return undo;
  });
}

// Works from the remembered face ids alone. undo.name is not applied here, so a caller that wants
// the old name back sets it on the returned id.
std::optional<int64_t> PeopleStore::unmerge(const MergeUndo& undo) {
  return catalog_.transaction([&]() -> std::optional<int64_t> {
    QUORVIN_DCHECK(catalog_.inTransaction());  // the new person is taken back when no face is left
    const int64_t person = newPerson();
    // Selects by face id and not by present owner, so a remembered face that has since gone to
    // some third person is moved as well.
    catalog_.runInChunks("UPDATE faces SET person_id=? WHERE id IN (", {person}, undo.faceIDs);
    // Read back from the table because the update passes over ids whose face no longer exists;
    // only this set tells which remembered faces really arrived.
    std::unordered_set<int64_t> owned;
    catalog_.each("SELECT id FROM faces WHERE person_id=?", {person},
                  [&](const Row& r) { owned.insert(r.integer(0)); });
    // The cover must be a remembered face the person now has: the remembered
    // cover, else the first remembered face that still exists. A reused id
    // (a file whose people table has no AUTOINCREMENT) may also own faces of
    // an earlier person; those are never the cover.
    auto has = [&](int64_t id) { return owned.count(id) != 0; };
    // First in the order of undo.faceIDs, not by quality. An empty list gives end() as well and so
    // takes the branch below.
    const auto firstLeft = std::find_if(undo.faceIDs.begin(), undo.faceIDs.end(), has);
    if (firstLeft == undo.faceIDs.end()) {
      // None of the remembered faces is left: no person made for them.
      catalog_.run("DELETE FROM people WHERE id=?", {person});
      // This is a normal return from the transaction, not an error, which is why the new person is
      // deleted by hand just before.
      return std::nullopt;
    }
    // With remembered faces 4, 9 and 12 of which 4 is gone, a remembered cover of 12 stays 12,
    // while a remembered cover of 4, or none, gives 9.
    const int64_t cover = undo.cover && has(*undo.cover) ? *undo.cover : *firstLeft;
    catalog_.run("UPDATE people SET cover_face=? WHERE id=?", {cover, person});
    // Another person whose cover was one of the moved faces has none chosen now.
    catalog_.run(
        "UPDATE people SET cover_face=NULL WHERE id<>?1 AND cover_face IN (SELECT id FROM faces WHERE person_id=?1)",
        {person});
    return person;
  });
}

// Goes by the faces' person_id, so faces left under an id that has no person row are deleted and
// returned too.
std::vector<int64_t> PeopleStore::deletePerson(int64_t personID) {
  return catalog_.transaction([&] {
    // Collected before the delete, which leaves nothing to read them from.
    std::vector<int64_t> faces =
        catalog_.query("SELECT id FROM faces WHERE person_id=?", {personID}, [](const Row& r) { return r.integer(0); });
    catalog_.run("DELETE FROM faces WHERE person_id=?", {personID});
    catalog_.run("DELETE FROM people WHERE id=?", {personID});
    return faces;
  });
}

bool PeopleStore::hasPerson(int64_t personID) {
  return catalog_.queryFirst("SELECT 1 FROM people WHERE id=?", {personID}, [](const Row&) { return true; })
      .has_value();
}

// The indexes follow the columns of kPeopleSQL. Three live faces on two items, one of them remote,
// give faceCount 3, itemCount 2 and driveCount 1; minFaces is compared with the 3. The inner joins
// leave out a person without live faces even when minFaces is 0. localCover and driveCover are
// absent when the person has no live face on that side.
std::vector<Catalog::Person> PeopleStore::people(int64_t minFaces, int64_t limit) {
  return catalog_.query(kPeopleSQL, {minFaces, limit}, [](const Row& r) {
    Person p;
    p.id = r.integer(0);
    p.name = r.text(1);
    p.coverFace = r.optionalInteger(2);
    p.faceCount = r.integer(3);
    p.itemCount = r.integer(4);
    p.driveCount = r.integer(5);
    p.localCover = r.optionalInteger(6);
    p.driveCover = r.optionalInteger(7);
    return p;
  });
}

// The lock spans the test, the query and the store, so no write from another thread can fall
// between reading the names and keeping them.
std::vector<Catalog::PersonName> PeopleStore::peopleNames(int64_t minFaces, int64_t limit) {
  RecursiveMutexLock lock(catalog_.connectionLock_);
  // Runs before the kept answer is looked at, so that any reset it makes is seen by the test
  // below.
  catalog_.noteOutsideWrites();
  // One answer is kept, and it fits only when both arguments are equal, since each of them changes
  // which people are listed. Calls that alternate between two limits replace each other's answer.
  if (catalog_.knownPeople_ && catalog_.knownPeople_->minFaces == minFaces && catalog_.knownPeople_->limit == limit)
    return catalog_.knownPeople_->names;
  auto names = catalog_.query(
      "SELECT p.id, p.name FROM people p JOIN faces f ON f.person_id = p.id\n"
      "    JOIN items it ON it.id = f.item_id AND it.gone_at IS NULL\n"
      "    GROUP BY p.id HAVING COUNT(f.id) >= ?\n"
      "    ORDER BY (p.name != '') DESC, COUNT(DISTINCT f.item_id) DESC, p.id LIMIT ?",
      {minFaces, limit}, [](const Row& r) {
        return PersonName{r.integer(0), r.text(1)};
      });
  catalog_.knownPeople_ = Catalog::KnownPeople{minFaces, limit, names};
  return names;
}

// Groups by person, so someone with several faces in the item appears once, with the smallest of
// those face ids. The item's trash state is not tested.
std::vector<Catalog::PersonInItem> PeopleStore::peopleIn(int64_t itemID) {
  return catalog_.query(
      "    SELECT p.id, p.name, MIN(f.id) FROM faces f JOIN people p ON p.id = f.person_id\n"
      "    WHERE f.item_id = ? GROUP BY p.id ORDER BY (p.name != '') DESC, p.id",
      {itemID}, [](const Row& row) {
        return PersonInItem{row.integer(0), row.text(1), row.optionalInteger(2)};
      });
}

// One entry per face in no set order: a person with five faces appears five times.
std::vector<Catalog::FaceEmbedding> PeopleStore::allFaceEmbeddings() {
  return catalog_.query("SELECT person_id, emb FROM faces", {}, [](const Row& r) {
    return FaceEmbedding{r.integer(0), r.embedding(1)};
  });
}

// The IN subquery lists an item once however many faces of the person it holds; a join with faces
// would repeat it and use up the limit.
std::vector<Catalog::Item> PeopleStore::itemsOf(int64_t personID, int64_t limit) {
  return catalog_.query(
      Catalog::selectItems(" i WHERE i.gone_at IS NULL AND i.id IN (SELECT item_id FROM faces WHERE person_id=?)"
                           " ORDER BY i.mtime DESC LIMIT ?"),
      {personID, limit}, Catalog::mapItem);
}

// The same live items as itemsOf, but without a limit or an order.
std::unordered_set<int64_t> PeopleStore::itemIDs(int64_t personID) {
  std::unordered_set<int64_t> ids;
  catalog_.each(
      "SELECT DISTINCT f.item_id FROM faces f JOIN items i ON i.id = f.item_id AND i.gone_at IS NULL "
      "WHERE f.person_id=?",
      {personID}, [&](const Row& r) { ids.insert(r.integer(0)); });
  return ids;
}

// MAX over an empty table gives one row holding NULL, which COALESCE turns into 0; value_or covers
// a query that gives no row at all.
int64_t PeopleStore::maxFaceID() {
  return catalog_.queryFirst("SELECT COALESCE(MAX(id), 0) FROM faces", {}, [](const Row& r) { return r.integer(0); })
      .value_or(0);
}

// Does not look at the items, so faces on trashed ones are included and the list can be longer
// than the faceCount that people reports.
std::vector<Catalog::FaceOnItem> PeopleStore::faces(int64_t personID, int64_t limit) {
  return catalog_.query("SELECT id, item_id FROM faces WHERE person_id=? ORDER BY quality DESC LIMIT ?",
                        {personID, limit}, [](const Row& r) {
                          return FaceOnItem{r.integer(0), r.integer(1)};
                        });
}

std::optional<Catalog::Face> PeopleStore::face(int64_t faceID) {
  return catalog_.queryFirst(std::string(kFaceColumns) + " WHERE id=?", {faceID}, mapFace);
}

// Pairs written by markNotSame have the smaller id first, so look one up as (min, max); the
// reverse order would not be found.
std::set<std::pair<int64_t, int64_t>> PeopleStore::notSamePairs() {
  std::set<std::pair<int64_t, int64_t>> pairs;
  catalog_.each("SELECT a, b FROM people_not_same", {},
                [&](const Row& r) { pairs.emplace(r.integer(0), r.integer(1)); });
  return pairs;
}

}  // namespace quorvin
