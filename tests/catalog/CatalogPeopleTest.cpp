// Faces, people, covers, merges and their undo, on real catalog files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogAccess.h"
#include "support/CatalogFixture.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using A = CatalogTestAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Every test gets its own temporary directory and a new catalog file inside it. dir is declared
// before c because members are built in order and destroyed in reverse: the directory must exist
// before the catalog opens, and the catalog must close before the directory goes.
class CatalogPeople : public ::testing::Test {
 protected:
  test::TempDir dir;
  Catalog c{dir / "catalog.sqlite"};

  int64_t item(const std::string& path, double mtime = 0) { return A::addItem(c, path, mtime); }
  // Callers that leave quality out get 0.5 each time, so such faces tie on quality and a test must
  // not expect an order by quality among them.
  int64_t face(int64_t itemID, int64_t person, double quality = 0.5, Catalog::Box box = {0, 0, 0.25, 0.25}) {
    return c.people().addFace(itemID, person, -1, box, quality, {1, 0});
  }
  // Reads the raw column, where listed() gives the cover the listing decided to show. An empty
  // result means the row exists with a NULL cover; a person without a row makes at(0) throw
  // instead.
  std::optional<int64_t> storedCover(int64_t person) {
    return A::query(c, "SELECT cover_face FROM people WHERE id=?", {person},
                    [](const A::Row& r) { return r.optionalInteger(0); })
        .at(0);
  }
  std::vector<int64_t> facesOf(int64_t person) { return A::facesOf(c, person); }
  // Looks the person up through the public listing, so an empty result means "not listed", which
  // also happens to a person whose row exists but who has no live faces. The limit of 1000 has to
  // stay above the number of people a test makes.
  std::optional<Catalog::Person> listed(int64_t person) {
    for (const auto& p : c.people().people(0, 1000)) {
      if (p.id == person) return p;
    }
    return std::nullopt;
  }
};

TEST_F(CatalogPeople, StoresFacesWithAStandardisedBox) {
  EXPECT_EQ(c.people().maxFaceID(), 0);
  EXPECT_FALSE(c.people().face(1));
  EXPECT_FALSE(test::bestFace(c, 1));

  struct Case {
    Catalog::Box given;
    Catalog::Box stored;
  };
  // A negative width or height means the box extends left of or above the given point. For the
  // second case x becomes 0.5 - 0.25 = 0.25 and the width 0.25, so the covered area stays the
  // same. All numbers are binary fractions, which lets the test compare them exactly.
  const Case cases[] = {
      {{0.25, 0.5, 0.125, 0.375}, {0.25, 0.5, 0.125, 0.375}},
      {{0.5, 0.5, -0.25, 0.125}, {0.25, 0.5, 0.25, 0.125}},
      {{0.5, 0.5, 0.25, -0.375}, {0.5, 0.125, 0.25, 0.375}},
      {{0.75, 0.75, -0.5, -0.5}, {0.25, 0.25, 0.5, 0.5}},
  };
  const int64_t photo = item("/a.jpg");
  const int64_t person = c.people().newPerson();
  int64_t last = 0;
  for (const Case& k : cases) {
    last = c.people().addFace(photo, person, 12.5, k.given, 0.75, {0.5f, -2.0f, 3.25f});
    auto f = c.people().face(last);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (Catalog::Face{last, photo, person, 12.5, k.stored, 0.75}));
  }
  EXPECT_EQ(c.people().maxFaceID(), last);
  auto all = c.people().allFaceEmbeddings();
  ASSERT_EQ(all.size(), 4u);
  // Looking at the first entry is enough whatever order the rows come in: all four faces were
  // stored with the same person and the same embedding.
  EXPECT_EQ(all[0].person, person);
  EXPECT_THAT(all[0].emb, ElementsAre(0.5f, -2.0f, 3.25f));
}

TEST_F(CatalogPeople, EmbeddingBlobsOfAnySizeReadBack) {
  const int64_t photo = item("/a.jpg");
  struct Case {
    size_t bytes;
    size_t floats;
  };
  // The float count is the byte count divided by four, rounded down: 10 bytes give 2 floats and
  // the last 2 bytes are ignored, while 3 bytes give none. A face with too short a blob is still
  // returned, with an empty embedding.
  for (Case k : {Case{0, 0}, Case{3, 0}, Case{10, 2}, Case{16, 4}}) {
    SCOPED_TRACE(k.bytes);
    A::run(c, "DELETE FROM faces");
    // Written in SQL because addFace takes floats and so could not store a blob of 3 or 10 bytes.
    // No people row with id 7 is made; the embeddings are read from the faces regardless.
    A::run(c, "INSERT INTO faces(item_id,person_id,x,y,w,h,emb) VALUES(?,7,0,0,0,0,?)",
           {photo, Catalog::Blob(k.bytes, 0)});
    auto all = c.people().allFaceEmbeddings();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].person, 7);
    EXPECT_EQ(all[0].emb.size(), k.floats);
  }
}

TEST_F(CatalogPeople, EachNewIdIsTheRowOfItsOwnInsertUnderConcurrentWriters) {
  const int64_t photo = item("/a.jpg");
  constexpr int kThreads = 4, kEach = 40;
  // Sized for all threads before any of them starts. Each thread then appends only to its own
  // inner vector, so the outer one never reallocates under them and no lock is needed.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> made(kThreads);  // (person, face)
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t person = c.people().newPerson();
        // The thread number goes in as the timestamp and the loop index as the quality, which
        // marks each face with its maker. If an insert returned the id of a row another thread had
        // just written, reading that id back would show a foreign pair of marks.
        made[t].emplace_back(person, c.people().addFace(photo, person, t, {0, 0, 1, 1}, i, {}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto [person, id] = made[t][i];
      auto f = c.people().face(id);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->personID, person);
      EXPECT_EQ(f->ts, t);
      EXPECT_EQ(f->quality, i);
    }
  }
  // 4 threads times 40 rounds make 160 people. Two threads given the same person id would bring
  // the distinct count below that.
  EXPECT_EQ(A::count(c, "SELECT COUNT(DISTINCT person_id) FROM faces"), kThreads * kEach);
}

TEST_F(CatalogPeople, BestFaceAndFaceListOrderByQualityAndIncludeTheTrash) {
  const int64_t live = item("/live.jpg");
  const int64_t trashed = item("/gone.jpg");
  const int64_t p = c.people().newPerson();
  // small and large tie at quality 0.9 and differ only in area, so they show how the tie is
  // broken: the best face must be the larger one, even though its item is in the trash.
  const int64_t small = face(live, p, 0.9, {0, 0, 0.125, 0.125});
  const int64_t large = face(trashed, p, 0.9, {0, 0, 0.5, 0.5});
  const int64_t poor = face(live, p, 0.25);
  const int64_t better = face(live, p, 0.5);
  // This face beats all the others on quality but belongs to someone else, so it would come out on
  // top if the queries did not filter by person.
  face(live, c.people().newPerson(), 1.0);
  A::setTrashed(c, trashed, true);

  ASSERT_TRUE(test::bestFace(c, p));
  EXPECT_EQ(test::bestFace(c, p)->id, large);
  auto list = c.people().faces(p, 10);
  ASSERT_EQ(list.size(), 4u);
  // The face list is not held to an order between equal qualities, so the first two are compared
  // as a set. The next two have distinct qualities, 0.5 and 0.25, and must come in that order.
  EXPECT_THAT((std::vector<Catalog::FaceOnItem>{list[0], list[1]}),
              UnorderedElementsAre(Catalog::FaceOnItem{small, live}, Catalog::FaceOnItem{large, trashed}));
  EXPECT_EQ(list[2], (Catalog::FaceOnItem{better, live}));
  EXPECT_EQ(list[3], (Catalog::FaceOnItem{poor, live}));
  EXPECT_EQ(c.people().faces(p, 3).size(), 3u);
  EXPECT_THAT(c.people().faces(c.people().newPerson(), 3), IsEmpty());
}

TEST_F(CatalogPeople, CoverIsChosenOnceAndOnlyFromThePersonsOwnFaces) {
  const int64_t photo = item("/a.jpg");
  const int64_t other = c.people().newPerson();
  const int64_t foreign = face(photo, other);
  struct Case {
    const char* label;
    std::optional<int64_t> storedBefore;  // absent: NULL
    bool ownFace;                         // false: the face of another person
    bool changes;
  };
  // A stored cover of 0 counts as no cover, the same as NULL, so it may be replaced. The -1 in the
  // third case stands for the person's first face, whose id is known only once the loop has made
  // it.
  const Case cases[] = {
      {"none chosen", std::nullopt, true, true},
      {"cover 0", 0, true, true},
      {"already chosen", -1, true, false},
      {"face of another person", std::nullopt, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const int64_t p = c.people().newPerson();
    const int64_t first = face(photo, p);
    const int64_t next = face(photo, p);
    std::optional<int64_t> before = k.storedBefore;
    if (before && *before < 0) before = first;
    // The starting state is set by SQL because setPersonCover could not produce it: it does not
    // replace a cover that is already chosen, and 0 is not the id of one of the person's faces.
    A::run(c, "UPDATE people SET cover_face=? WHERE id=?", {before ? Catalog::Value(*before) : Catalog::Value(), p});
    // The offered face is the second one, never the one that may already be stored, so a replaced
    // cover can be told from a kept one. In the third case first is stored, next is offered, and
    // first must remain.
    const int64_t offered = k.ownFace ? next : foreign;
    c.people().setPersonCover(p, offered);
    EXPECT_EQ(storedCover(p), k.changes ? std::optional<int64_t>(offered) : before);
  }
  c.people().setPersonCover(other, 99999);  // no such face
  EXPECT_EQ(storedCover(other), std::nullopt);
}

TEST_F(CatalogPeople, NotSamePairsAreStoredOnceSmallerFirst) {
  c.people().markNotSame(7, 3);
  c.people().markNotSame(7, 3);
  // The same pair in the other order must fall on the existing row. Both orders are stored as a=3,
  // b=7, so code that queries the table directly has to put the smaller id in a.
  c.people().markNotSame(3, 7);
  EXPECT_EQ(c.people().notSamePairs(), (std::set<std::pair<int64_t, int64_t>>{{3, 7}}));
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM people_not_same WHERE a=3 AND b=7"), 1);
  c.people().markNotSame(1, 2);
  EXPECT_EQ(c.people().notSamePairs(), (std::set<std::pair<int64_t, int64_t>>{{1, 2}, {3, 7}}));
}

TEST_F(CatalogPeople, ListingCountsLiveFacesAndPutsNamedPeopleFirst) {
  const int64_t l1 = item("/l1.jpg"), l2 = item("/l2.jpg"), l3 = item("/l3.jpg");
  const int64_t r1 = A::addItem(c, "/r1.jpg", 0, std::nullopt, "drive-key");
  // The fourth argument puts the item in the trash from the start. Faces on it must add nothing to
  // the counts, the order or the choice of best faces below.
  const int64_t gone = A::addItem(c, "/t.jpg", 0, 5.0);

  const int64_t many = c.people().newPerson();  // unnamed, on four items, one of them remote
  const int64_t manyFirst = face(l1, many, 0.25);
  const int64_t manyLocalBest = face(l2, many, 0.75);
  face(l3, many, 0.5);
  const int64_t manyDrive = face(r1, many, 0.875);
  // The highest quality of all, but on a trashed item. The best faces expected for this person are
  // therefore the 0.75 one among local items and the 0.875 one on the remote item.
  face(gone, many, 1.0);
  // Picks the weakest face on purpose: a chosen cover has to win over the better faces in the
  // listing.
  c.people().setPersonCover(many, manyFirst);

  const int64_t named = c.people().newPerson();  // named, two faces on one item
  c.people().setPersonName(named, "Budi");
  const int64_t namedBest = face(l1, named, 0.5);
  face(l1, named, 0.25);

  const int64_t single = c.people().newPerson();  // one live face, one in the trash
  face(l2, single);
  face(gone, single);

  const int64_t trashedOnly = c.people().newPerson();
  face(gone, trashedOnly);
  c.people().newPerson();  // no faces at all

  auto ids = [](const std::vector<Catalog::Person>& people) {
    std::vector<int64_t> out;
    for (const auto& p : people) out.push_back(p.id);
    return out;
  };
  // A name comes before the number of items: named is on one item and still precedes many, which
  // is on four. A minimum of 0 does not bring in people without live faces, so the last two people
  // made are absent.
  EXPECT_THAT(ids(c.people().people(0, 10)), ElementsAre(named, many, single));
  // single has two faces, but one is in the trash. Only live faces count towards the minimum of 2,
  // so it drops out.
  EXPECT_THAT(ids(c.people().people(2, 10)), ElementsAre(named, many));
  // Three people qualify for a minimum of 1. The limit of 2 is applied after sorting, so it cuts
  // off the last in the order and not just any one.
  EXPECT_THAT(ids(c.people().people(1, 2)), ElementsAre(named, many));

  // The names alone, as a search reads them, in the same order.
  EXPECT_THAT(
      c.people().peopleNames(0, 10),
      ElementsAre(Catalog::PersonName{named, "Budi"}, Catalog::PersonName{many, ""}, Catalog::PersonName{single, ""}));
  EXPECT_THAT(c.people().peopleNames(2, 10),
              ElementsAre(Catalog::PersonName{named, "Budi"}, Catalog::PersonName{many, ""}));
  EXPECT_THAT(c.people().peopleNames(1, 1), ElementsAre(Catalog::PersonName{named, "Budi"}));

  auto listed = c.people().people(0, 10);
  // No cover was chosen for this person, so the best live face fills that field. The counts 2 and
  // 1 differ because both faces are on the same item.
  EXPECT_EQ(listed[0], (Catalog::Person{named, "Budi", namedBest, 2, 1, 0, namedBest, std::nullopt}));
  EXPECT_EQ(listed[1], (Catalog::Person{many, "", manyFirst, 4, 4, 1, manyLocalBest, manyDrive}));
  EXPECT_EQ(listed[2].faceCount, 1);
}

TEST_F(CatalogPeople, ListingShowsTheBestOwnLiveFaceWhenTheChosenCoverCannotBeShown) {
  const int64_t x = item("/x.jpg"), y = item("/y.jpg");
  const int64_t p = c.people().newPerson();
  const int64_t chosen = face(x, p, 0.25);
  const int64_t best = face(y, p, 0.75);
  c.people().setPersonCover(p, chosen);
  EXPECT_EQ(listed(p)->coverFace, chosen);

  // Trashing the item only hides the chosen cover. The stored choice is kept, which is why it
  // shows again as soon as the item leaves the trash.
  A::setTrashed(c, x, true);
  EXPECT_EQ(listed(p)->coverFace, best);
  A::setTrashed(c, x, false);
  EXPECT_EQ(listed(p)->coverFace, chosen);

  // A stored cover that belongs to someone else is never shown.
  const int64_t foreign = face(x, c.people().newPerson(), 1.0);
  // Set by SQL since setPersonCover refuses a face of another person. The foreign face has quality
  // 1.0, so the expected 0.75 face also proves that the fallback looks only among the person's own
  // faces.
  A::run(c, "UPDATE people SET cover_face=? WHERE id=?", {foreign, p});
  EXPECT_EQ(listed(p)->coverFace, best);

  // Put back to the person's own face first, so that the next change of cover can only come from
  // the deletion of the item.
  A::run(c, "UPDATE people SET cover_face=? WHERE id=?", {chosen, p});
  A::deleteItem(c, x);
  EXPECT_EQ(listed(p)->coverFace, best);
}

TEST_F(CatalogPeople, MergeThenUnmergeRestoresFacesNameAndCover) {
  const int64_t i1 = item("/1.jpg"), i2 = item("/2.jpg");
  const int64_t ani = c.people().newPerson();
  c.people().setPersonName(ani, "Ani");
  // a2 is neither the first of Ani's faces nor left to chance: it is the cover, so finding it
  // again after the undo shows that the cover was remembered and not picked as the first in the
  // list.
  const int64_t a1 = face(i1, ani), a2 = face(i2, ani, 0.875), a3 = face(i2, ani);
  A::run(c, "UPDATE people SET cover_face=? WHERE id=?", {a2, ani});
  const int64_t budi = c.people().newPerson();
  c.people().setPersonName(budi, "Budi");
  const int64_t b1 = face(i1, budi), b2 = face(i2, budi);
  c.people().setPersonCover(budi, b1);

  // The first argument is the source, whose row is deleted, and the second is the target, which
  // keeps its own name and cover. The returned value is all that is left of the source, so a
  // caller who wants to undo the merge has to hold on to it.
  Catalog::MergeUndo undo = c.people().mergePeople(ani, budi);
  EXPECT_THAT(undo.faceIDs, UnorderedElementsAre(a1, a2, a3));
  EXPECT_EQ(undo.name, "Ani");
  EXPECT_EQ(undo.cover, a2);
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM people WHERE id=?", {ani}), 0);
  EXPECT_THAT(facesOf(budi), ElementsAre(a1, a2, a3, b1, b2));
  EXPECT_EQ(listed(budi)->name, "Budi");
  EXPECT_EQ(listed(budi)->coverFace, b1);

  const int64_t later = face(i1, budi);  // found after the merge: stays with the target
  const int64_t restored = c.people().unmerge(undo).value();
  // The person comes back as a new row with a new id. Anything that still refers to the old id
  // must switch to the returned one.
  EXPECT_NE(restored, ani);
  EXPECT_THAT(facesOf(restored), ElementsAre(a1, a2, a3));
  EXPECT_THAT(facesOf(budi), ElementsAre(b1, b2, later));
  EXPECT_EQ(storedCover(restored), a2);
  EXPECT_EQ(storedCover(budi), b1);
  EXPECT_EQ(listed(restored)->name, "");  // the caller gives the name back
  c.people().setPersonName(restored, undo.name);
  EXPECT_EQ(listed(restored)->name, "Ani");
  EXPECT_EQ(listed(restored)->faceCount, 3);
}

TEST_F(CatalogPeople, MergeRemembersWhatTheSourceRowHeld) {
  struct Case {
    const char* label;
    bool row;
    std::optional<int64_t> cover;
  };
  for (Case k :
       {Case{"no people row", false, std::nullopt}, Case{"cover 0", true, 0}, Case{"no cover", true, std::nullopt}}) {
    SCOPED_TRACE(k.label);
    test::TempDir d;
    Catalog cat(d / "catalog.sqlite");
    const int64_t photo = A::addItem(cat, "/a.jpg");
    const int64_t target = cat.people().newPerson();
    // Faces may carry a person id that has no people row. Merging such a source still moves its
    // faces, and the undo then holds an empty name and no cover.
    const int64_t source = k.row ? cat.people().newPerson() : 4242;
    if (k.row) {
      cat.people().setPersonName(source, "Sari");
      A::run(cat, "UPDATE people SET cover_face=? WHERE id=?",
             {k.cover ? Catalog::Value(*k.cover) : Catalog::Value(), source});
    }
    const int64_t f = cat.people().addFace(photo, source, -1, {0, 0, 1, 1}, 0, {});
    auto undo = cat.people().mergePeople(source, target);
    // A cover of 0 is remembered as 0 and not turned into "no cover". Treating the two alike is
    // left to unmerge.
    EXPECT_EQ(undo, (Catalog::MergeUndo{{f}, k.row ? "Sari" : "", k.cover}));
    EXPECT_EQ(cat.people().face(f)->personID, target);
  }
}

TEST_F(CatalogPeople, MergingAPersonIntoItselfChangesNothing) {
  const int64_t photo = item("/a.jpg");
  const int64_t p = c.people().newPerson();
  c.people().setPersonName(p, "Ani");
  const int64_t f1 = face(photo, p), f2 = face(photo, p);
  c.people().setPersonCover(p, f1);
  const auto before = listed(p);
  // Without this check a person missing from the listing both before and after would compare as
  // equal, and the test would pass on nothing.
  ASSERT_TRUE(before);

  // A merge ends by deleting the source row, which here is also the target, so this case has to be
  // left alone entirely. The empty undo it returns is what tells a later unmerge that there is
  // nothing to do.
  const auto undo = c.people().mergePeople(p, p);
  EXPECT_EQ(undo, Catalog::MergeUndo{});
  EXPECT_EQ(listed(p), before);
  EXPECT_THAT(facesOf(p), ElementsAre(f1, f2));

  // Undoing that empty merge makes no person and takes nothing away.
  const int64_t people = A::count(c, "SELECT COUNT(*) FROM people");
  EXPECT_EQ(c.people().unmerge(undo), std::nullopt);
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM people"), people);
  EXPECT_EQ(listed(p), before);
}

TEST_F(CatalogPeople, UnmergeChoosesTheCoverAmongTheFacesItMoved) {
  struct Case {
    const char* label;
    std::vector<int> faces;    // indexes into the fixture's faces; -1 a deleted face
    std::optional<int> cover;  // index, or -2 for 0
    std::optional<int> expected;
  };
  // "First" means first in the undo's list, not the lowest id: for {1, 0} the cover is the face at
  // index 1. Deleted faces are passed over, so {-1, 1, 0} gives index 1 too. Index 2 is a
  // stranger's face, and as a remembered cover outside the list it is ignored in favour of index
  // 0.
  const Case cases[] = {
      {"nothing to restore", {}, std::nullopt, std::nullopt},
      {"cover without faces", {}, 0, std::nullopt},
      {"no cover: the first face", {1, 0}, std::nullopt, 1},
      {"cover 0: the first face", {1, 0}, -2, 1},
      {"the remembered cover", {0, 1}, 1, 1},
      {"a cover that is not among the faces", {0, 1}, 2, 0},
      {"the first face was deleted", {-1, 1, 0}, std::nullopt, 1},
      {"every face was deleted", {-1}, 0, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    test::TempDir d;
    Catalog cat(d / "catalog.sqlite");
    const int64_t photo = A::addItem(cat, "/a.jpg");
    const int64_t holder = cat.people().newPerson();
    const int64_t stranger = cat.people().newPerson();
    const int64_t ids[] = {cat.people().addFace(photo, holder, -1, {0, 0, 1, 1}, 0, {}),
                           cat.people().addFace(photo, holder, -1, {0, 0, 1, 1}, 0, {}),
                           cat.people().addFace(photo, stranger, -1, {0, 0, 1, 1}, 0, {})};
    const int64_t deleted = cat.people().addFace(photo, holder, -1, {0, 0, 1, 1}, 0, {});
    // The face is created and then deleted, so its id was once real, just like the id in an undo
    // whose photo was deleted after the merge.
    A::run(cat, "DELETE FROM faces WHERE id=?", {deleted});
    auto id = [&](int index) { return index == -1 ? deleted : index == -2 ? 0 : ids[index]; };

    Catalog::MergeUndo undo;
    for (int f : k.faces) undo.faceIDs.push_back(id(f));
    if (k.cover) undo.cover = id(*k.cover);
    const int64_t people = A::count(cat, "SELECT COUNT(*) FROM people");
    const std::optional<int64_t> made = cat.people().unmerge(undo);
    if (!k.expected) {
      // Nothing left to restore: no person is made.
      EXPECT_EQ(made, std::nullopt);
      EXPECT_EQ(A::count(cat, "SELECT COUNT(*) FROM people"), people);
      // The stranger's face is checked on this path as well, since the loop leaves here before the
      // same check at its end.
      EXPECT_EQ(cat.people().face(ids[2])->personID, stranger);
      continue;
    }
    ASSERT_TRUE(made);
    const int64_t restored = *made;
    EXPECT_EQ(A::count(cat, "SELECT COUNT(*) FROM people WHERE id=? AND name=''", {restored}), 1);
    std::optional<int64_t> cover =
        A::query(cat, "SELECT cover_face FROM people WHERE id=?", {restored}, [](const A::Row& r) {
          return r.optionalInteger(0);
        }).at(0);
    EXPECT_EQ(cover, k.expected ? std::optional<int64_t>(ids[*k.expected]) : std::nullopt);
    EXPECT_EQ(cat.people().face(ids[2])->personID, stranger);  // a face not in the undo stays put
  }
}

TEST_F(CatalogPeople, UnmergeUnderAReusedIdTakesTheCoverOnlyFromRememberedFaces) {
  struct Case {
    const char* label;
    bool keepOne;  // one remembered face is left besides the deleted one
  };
  for (const Case& k : {Case{"every remembered face is gone", false}, Case{"one remembered face is left", true}}) {
    SCOPED_TRACE(k.label);
    test::TempDir d;
    Catalog cat(d / "catalog.sqlite");
    // Older files keep a people table without AUTOINCREMENT: the id of the
    // last person is handed out again once its row is gone.
    A::exec(cat,
            "DROP TABLE people; CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',"
            " cover_face INTEGER, created_at REAL NOT NULL)");
    const int64_t photo = A::addItem(cat, "/a.jpg");
    const int64_t doomed = A::addItem(cat, "/b.jpg");
    auto face = [&](int64_t itemID, int64_t person) {
      return cat.people().addFace(itemID, person, -1, {0, 0, 1, 1}, 0, {});
    };
    // budi must be made before ani. Without AUTOINCREMENT, SQLite gives a new row the highest
    // existing id plus one: with budi at 1 and ani at 2, the merge removes row 2, and the next
    // person made gets 2 again.
    const int64_t budi = cat.people().newPerson(), ani = cat.people().newPerson();
    const int64_t lost = face(doomed, ani);
    const std::optional<int64_t> kept = k.keepOne ? std::optional<int64_t>(face(photo, ani)) : std::nullopt;
    // The cover is the face on the item that is deleted below, so unmerge cannot use it and has to
    // choose another one.
    cat.people().setPersonCover(ani, lost);
    const Catalog::MergeUndo undo = cat.people().mergePeople(ani, budi);
    // A face stored under ani's id after its row went (the clusters not yet
    // reloaded), and the file of ani's cover deleted.
    const int64_t stranger = face(photo, ani);
    // The face goes together with its item, so the undo now names a face that no longer exists.
    cat.items().deleteItems(std::vector<int64_t>{doomed});

    const std::optional<int64_t> made = cat.people().unmerge(undo);
    if (!kept) {
      EXPECT_EQ(made, std::nullopt);
      EXPECT_FALSE(cat.people().hasPerson(ani)) << "no row is made for the stranger's face alone";
      EXPECT_EQ(cat.people().face(stranger)->personID, ani);
      continue;
    }
    ASSERT_EQ(made, ani) << "the id is handed out again";
    // After the undo both faces belong to the reused id, so choosing from "the faces of this
    // person" could pick the stranger's. The cover has to come from the ids in the undo.
    EXPECT_EQ(A::query(cat, "SELECT cover_face FROM people WHERE id=?", {ani},
                       [](const A::Row& r) { return r.optionalInteger(0); }),
              std::vector<std::optional<int64_t>>{kept});
    // The stranger's face was already stored under this id and is not moved away, so it ends up
    // with the restored person.
    EXPECT_THAT(A::facesOf(cat, ani), UnorderedElementsAre(*kept, stranger));
  }
}

TEST_F(CatalogPeople, UnmergeMovesLongListsInChunks) {
  const int64_t photo = item("/a.jpg");
  const int64_t target = c.people().newPerson();
  Catalog::MergeUndo undo;
  // One transaction around the 1200 inserts, so that they do not each commit by themselves.
  A::transaction(c, [&] {
    for (int i = 0; i < 1200; ++i) undo.faceIDs.push_back(face(photo, target));
  });
  // 1200 ids are more than 999, a long-standing default limit for bound parameters in one SQLite
  // statement. A cover at index 1100 lies far down the list, so it is found only if the later part
  // of the list is handled too.
  undo.cover = undo.faceIDs[1100];
  const int64_t restored = c.people().unmerge(undo).value();
  EXPECT_THAT(facesOf(restored), UnorderedElementsAreArray(undo.faceIDs));
  EXPECT_THAT(facesOf(target), IsEmpty());
  EXPECT_EQ(storedCover(restored), undo.faceIDs[1100]);
}

TEST_F(CatalogPeople, UnmergeTakesAMovedFaceAwayAsAnotherPersonsCover) {
  // ani merged into budi, budi into dewi; undoing the first merge, then the
  // second, moves ani's faces twice.
  const int64_t photo = item("/a.jpg");
  const int64_t ani = c.people().newPerson(), budi = c.people().newPerson(), dewi = c.people().newPerson();
  const int64_t a1 = face(photo, ani, 0.25), a2 = face(photo, ani, 0.75);
  const int64_t b1 = face(photo, budi);
  const int64_t d1 = face(photo, dewi);
  for (auto [p, f] : {std::pair{ani, a1}, std::pair{budi, b1}, std::pair{dewi, d1}}) c.people().setPersonCover(p, f);

  auto first = c.people().mergePeople(ani, budi);
  // This undo also lists ani's faces, because they were budi's by then: first holds a1 and a2,
  // second holds a1, a2 and b1. The two overlap, so undoing both makes the second take faces from
  // the person the first restored.
  auto second = c.people().mergePeople(budi, dewi);
  const int64_t ani2 = c.people().unmerge(first).value();
  EXPECT_EQ(storedCover(ani2), a1);
  const int64_t budi2 = c.people().unmerge(second).value();
  EXPECT_THAT(facesOf(budi2), ElementsAre(a1, a2, b1));
  EXPECT_EQ(storedCover(budi2), b1);
  // A face can be the cover of its own person only, so moving a1 clears it here. ani2 keeps its
  // row, which is why the column can be read at all, but has no faces left and so is not listed.
  EXPECT_EQ(storedCover(ani2), std::nullopt);  // a1 is budi2's face now
  EXPECT_EQ(storedCover(dewi), d1);
  EXPECT_FALSE(listed(ani2));
}

TEST_F(CatalogPeople, DeletingAPersonOrAnItemsFacesLeavesTheRest) {
  const int64_t x = item("/x.jpg"), y = item("/y.jpg");
  const int64_t p = c.people().newPerson(), q = c.people().newPerson();
  const int64_t px = face(x, p), py = face(y, p);
  const int64_t qx = face(x, q), qy = face(y, q);
  EXPECT_TRUE(c.people().hasPerson(p));

  EXPECT_THAT(c.people().deletePerson(p), UnorderedElementsAre(px, py));
  EXPECT_THAT(facesOf(p), IsEmpty());
  EXPECT_FALSE(c.people().hasPerson(p));
  // Deleting a person who is already gone is no error: it reports no faces.
  EXPECT_THAT(c.people().deletePerson(p), IsEmpty());
  EXPECT_THAT(facesOf(q), ElementsAre(qx, qy));

  test::removeFaces(c, x);
  EXPECT_THAT(facesOf(q), ElementsAre(qy));
  A::deleteItem(c, y);  // faces go with their item
  EXPECT_THAT(facesOf(q), IsEmpty());
  // Losing the last face does not remove the person. The row stays until it is deleted or merged
  // away.
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM people WHERE id=?", {q}), 1);
}

TEST_F(CatalogPeople, AFailedMergeUndoOrDeleteChangesNothing) {
  // A trigger makes the last statement of each operation fail.
  struct Case {
    const char* label;
    const char* trigger;
    // One signature serves all three operations; each lambda leaves unnamed the arguments it does
    // not use.
    std::function<void(Catalog&, int64_t ani, int64_t budi, const Catalog::MergeUndo&)> change;
  };
  const Case cases[] = {
      {"merge", "BEFORE DELETE ON people",
       [](Catalog& cat, int64_t ani, int64_t budi, const Catalog::MergeUndo&) { cat.people().mergePeople(ani, budi); }},
      {"delete", "BEFORE DELETE ON people",
       [](Catalog& cat, int64_t ani, int64_t, const Catalog::MergeUndo&) { cat.people().deletePerson(ani); }},
      {"unmerge", "BEFORE UPDATE OF cover_face ON people",
       [](Catalog& cat, int64_t, int64_t, const Catalog::MergeUndo& undo) { cat.people().unmerge(undo); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    test::TempDir d;
    Catalog cat(d / "catalog.sqlite");
    const int64_t photo = A::addItem(cat, "/a.jpg");
    const int64_t ani = cat.people().newPerson(), budi = cat.people().newPerson();
    const int64_t a1 = cat.people().addFace(photo, ani, -1, {0, 0, 1, 1}, 0, {});
    const int64_t b1 = cat.people().addFace(photo, budi, -1, {0, 0, 1, 1}, 0, {});
    // Built by hand, without a cover, so unmerge falls back to b1 and has to write cover_face,
    // which is the update the trigger refuses. By then the new row has been inserted and must
    // disappear again.
    const Catalog::MergeUndo undo{{b1}, "", std::nullopt};
    // Created after the setup so that only the tested operation meets it. RAISE(ABORT) undoes just
    // the statement that failed; what the operation did before that is taken back only if it rolls
    // back its own transaction.
    A::exec(cat, std::string("CREATE TEMP TRIGGER fail ") + k.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    EXPECT_THROW(k.change(cat, ani, budi, undo), Catalog::CatalogError);
    EXPECT_EQ(A::count(cat, "SELECT COUNT(*) FROM people"), 2);
    EXPECT_EQ(cat.people().face(a1)->personID, ani);
    EXPECT_EQ(cat.people().face(b1)->personID, budi);
  }
}

TEST_F(CatalogPeople, ItemsShowingAPersonAreLiveNewestFirst) {
  const int64_t old = item("/old.jpg", 10), newest = item("/new.jpg", 30), mid = item("/mid.jpg", 20);
  const int64_t trashed = A::addItem(c, "/gone.jpg", 40, 1.0);
  const int64_t elsewhere = item("/other.jpg", 50);
  const int64_t p = c.people().newPerson();
  // newest is in the list twice, giving it two faces of the same person. It must still be returned
  // once, and must not use up two places of the limit.
  for (int64_t i : {old, newest, newest, mid, trashed}) face(i, p);
  face(elsewhere, c.people().newPerson());

  auto paths = [](const std::vector<Catalog::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.relativePath);
    return out;
  };
  // The trashed item (40) and the one showing someone else (50) are both newer than these, so
  // either would come first if it were let through.
  EXPECT_THAT(paths(c.people().itemsOf(p, 10)), ElementsAre("/new.jpg", "/mid.jpg", "/old.jpg"));
  EXPECT_THAT(paths(c.people().itemsOf(p, 2)), ElementsAre("/new.jpg", "/mid.jpg"));
  EXPECT_EQ(c.people().itemsOf(p, 1).at(0).id, newest);
  EXPECT_EQ(c.people().itemIDs(p), (std::unordered_set<int64_t>{old, newest, mid}));
  EXPECT_THAT(c.people().itemIDs(c.people().newPerson()), IsEmpty());
}

// The names a search reads are kept until a write that can change them.
TEST_F(CatalogPeople, KnownPeopleFollowEveryWriteToPeopleFacesAndItems) {
  // The reference that peopleNames is compared with, read from the tables at each call. The
  // statement log below counts by the opening words, so these must stay as they are.
  const std::string kNames =
      "SELECT p.id, p.name FROM people p JOIN faces f ON f.person_id = p.id\n"
      "    JOIN items it ON it.id = f.item_id AND it.gone_at IS NULL\n"
      "    GROUP BY p.id HAVING COUNT(f.id) >= ?\n"
      "    ORDER BY (p.name != '') DESC, COUNT(DISTINCT f.item_id) DESC, p.id LIMIT ?";
  auto stored = [&] {
    return A::query(c, kNames, {1, 100}, [](const A::Row& r) { return Catalog::PersonName{r.integer(0), r.text(1)}; });
  };
  const int64_t i1 = item("/1.jpg"), i2 = item("/2.jpg"), i3 = item("/3.jpg");
  const int64_t ani = c.people().newPerson(), budi = c.people().newPerson(), cici = c.people().newPerson();
  face(i1, ani);
  face(i2, budi);
  face(i3, budi);
  int64_t cFace = face(i3, cici);
  // This first read fills the kept names; the log starts only afterwards, so the next read has to
  // be answered without a query.
  EXPECT_EQ(c.people().peopleNames(1, 100), stored());
  {
    test::StatementLog log(c);
    EXPECT_EQ(c.people().peopleNames(1, 100), stored());
    EXPECT_EQ(log.startingWith("SELECT p.id, p.name").size(), 1u);  // only the reference
  }
  // The writes share one catalog and build on each other, so their order matters. Naming ani puts
  // it ahead of budi; the added face brings cici to two items, level with budi; the merge then
  // leaves budi on all three items, and trashing i2 and i3 takes it back to one.
  struct Write {
    const char* what;
    std::function<void()> write;
  } writes[] = {
      {"name", [&] { c.people().setPersonName(ani, "Ani"); }},
      {"face added", [&] { face(i1, cici); }},
      {"new person", [&] { face(i2, c.people().newPerson()); }},
      {"merge", [&] { c.people().mergePeople(cici, budi); }},
      {"trash",
       [&] {
         c.trash().markTrashed({i2, i3});
       }},
      {"restore", [&] { c.trash().restore(i2); }},
      {"faces removed", [&] { test::removeFaces(c, i1); }},
      {"item deleted", [&] { A::deleteItem(c, i2); }},
      {"person deleted", [&] { c.people().deletePerson(ani); }},
      {"raw statement", [&] { A::run(c, "UPDATE people SET name='X' WHERE id=?", {budi}); }},
      {"raw face",
       [&] {
         A::run(c, "UPDATE faces SET person_id=? WHERE id=?", {cici, cFace});
       }},
      {"rolled back",
       [&] {
         EXPECT_THROW(A::transaction(c,
                                     [&] {
                                       c.people().setPersonName(budi, "Y");
                                       EXPECT_EQ(c.people().peopleNames(1, 100), stored());
                                       throw Catalog::CatalogError("undo");
                                     }),
                      Catalog::CatalogError);
       }},
      {"other connection",
       [&] {
         // A second SQLite handle on the same file: the statement never passes through c or its
         // connection.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(c.path().c_str(), &other), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other, "UPDATE people SET name='Z'", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(other);
       }},
  };
  for (const Write& w : writes) {
    // Reading just before each write makes sure that names are held at the moment the write
    // happens.
    EXPECT_EQ(c.people().peopleNames(1, 100), stored()) << "before " << w.what;
    w.write();
    EXPECT_EQ(c.people().peopleNames(1, 100), stored()) << w.what;
    // Reads again with another minimum and limit, so that an answer kept for (1, 100) is not
    // handed out for different arguments.
    EXPECT_EQ(c.people().peopleNames(0, 1), A::query(c, kNames, {0, 1},
                                                     [](const A::Row& r) {
                                                       return Catalog::PersonName{r.integer(0), r.text(1)};
                                                     }))
        << w.what;
  }
}

}  // namespace
}  // namespace quorvin
