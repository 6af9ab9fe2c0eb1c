// Nested collections, their members and saved searches, on real catalog files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/OrganiserStore.h"
#include "support/CatalogAccess.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using A = CatalogTestAccess;
using Refusal = Catalog::CollectionRefusal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh catalog file, so ids and sort values start anew and the tests do not
// depend on one another's order.
class CatalogCollections : public ::testing::Test {
 protected:
  // Declared before the catalog because members are destroyed in reverse order: the catalog goes
  // first, while its directory still exists.
  test::TempDir dir;
  Catalog c{dir / "catalog.sqlite"};

  // For collections that must be made. A refusal is reported as a failure but does not stop the
  // test, which then goes on with the id 0.
  int64_t create(const std::string& name, std::optional<int64_t> parent = std::nullopt) {
    auto made = c.organiser().createCollection(name, parent);
    const int64_t* id = std::get_if<int64_t>(&made);
    EXPECT_TRUE(id) << name;
    return id ? *id : 0;
  }
  // Why creating it was refused; none when it was made.
  std::optional<Refusal> refusedCreate(const std::string& name, std::optional<int64_t> parent = std::nullopt) {
    // This really creates the collection when nothing stands against it, so a call that expects no
    // refusal leaves a new row behind.
    auto made = c.organiser().createCollection(name, parent);
    const Refusal* refusal = std::get_if<Refusal>(&made);
    return refusal ? std::optional<Refusal>(*refusal) : std::nullopt;
  }
  // Reads the whole list anew at every call, so the result reflects the writes made just before.
  // An unknown id fails the test and gives a default collection.
  Catalog::Collection get(int64_t id) {
    for (const auto& k : c.organiser().collections()) {
      if (k.id == id) return k;
    }
    ADD_FAILURE() << "no collection " << id;
    return {};
  }
  // Keeps the order in which the store lists the collections; the tests use it to check both
  // content and order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& k : c.organiser().collections()) out.push_back(k.name);
    return out;
  }
  // Fixes a member's added time so that orders are certain.
  void addedAt(int64_t collection, int64_t itemID, double at) {
    A::run(c, "UPDATE collection_items SET added_at=? WHERE collection_id=? AND item_id=?", {at, collection, itemID});
  }
};

TEST_F(CatalogCollections, NewCollectionsGoAfterTheirLastSibling) {
  const int64_t trips = create("Trips");
  const int64_t family = create("Family");
  EXPECT_EQ(get(trips).sort, 1.0);
  EXPECT_EQ(get(family).sort, 2.0);

  const int64_t bali = create("Bali", trips);
  const int64_t java = create("Java", trips);
  // Sort values count separately under each parent, so the first child starts at 1 again although
  // the top level has already reached 2.
  EXPECT_EQ(get(bali).sort, 1.0);
  EXPECT_EQ(get(java).sort, 2.0);
  EXPECT_EQ(get(bali).parent, trips);
  EXPECT_EQ(get(trips).parent, std::nullopt);

  // An empty result means that the move was carried out. The sort value is the caller's and is
  // stored as given, fractions included.
  EXPECT_EQ(c.organiser().moveCollection(family, trips, 7.5), std::nullopt);
  EXPECT_EQ(get(family).parent, trips);
  EXPECT_EQ(get(family).sort, 7.5);
  // A new collection takes the highest sort value among its siblings plus one: 7.5 + 1 = 8.5, not
  // the number of siblings.
  EXPECT_EQ(get(create("Lombok", trips)).sort, 8.5);
  EXPECT_EQ(get(create("Work")).sort, 2.0);  // Trips is the only top-level sibling left

  // Listed over all levels by sort value, then by name ignoring case.
  const int64_t under = create("bromo", java);
  EXPECT_EQ(get(under).sort, 1.0);
  // Sort 1 holds Bali, bromo and Trips, sort 2 Java and Work, then come 7.5 and 8.5. A comparison
  // that minds case would put "bromo" after "Trips".
  EXPECT_THAT(names(), ElementsAre("Bali", "bromo", "Trips", "Java", "Work", "Family", "Lombok"));
}

TEST_F(CatalogCollections, NamesAreUniqueWhateverTheirCase) {
  const int64_t holiday = create("Holiday");
  const int64_t summer = create("\xC3\xA9t\xC3\xA9");  // "été"
  const int64_t street = create(
      "Stra\xC3\x9F"
      "e");  // "Straße"
  struct Case {
    const char* label;
    const char* name;
    // Needed to choose a different collection for the rename below, since a collection may take
    // its own name in another case.
    int64_t holder;  // the collection that has the name
  };
  // The spellings differ in case, in how the accent is composed, or in length, as "ß" folds to
  // "ss". A plain comparison of bytes, or one that folds only A to Z, would miss the last three.
  const Case taken[] = {
      {"same text", "Holiday", holiday},
      {"letters A to Z in another case", "hOLIDAY", holiday},
      {"accented capitals", "\xC3\x89T\xC3\x89", summer},    // "ÉTÉ"
      {"decomposed accents", "e\xCC\x81t\xC3\xA9", summer},  // "e" + combining acute
      {"full case folding", "STRASSE", street},
  };
  for (const Case& k : taken) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(refusedCreate(k.name), Refusal::taken);
    // The same name is refused under a parent as well: names are unique in the whole catalog, not
    // just among siblings.
    EXPECT_EQ(refusedCreate(k.name, holiday), Refusal::taken);
    EXPECT_EQ(c.organiser().renameCollection(k.holder == holiday ? street : holiday, k.name), Refusal::taken);
  }
  // None of the refused attempts has left a row or changed a stored spelling.
  EXPECT_EQ(c.organiser().collections().size(), 3u);
  EXPECT_THAT(names(), ElementsAre("Holiday", "\xC3\xA9t\xC3\xA9",
                                   "Stra\xC3\x9F"
                                   "e"));

  // Another collection's name in any case is refused; a new case of its own is not.
  EXPECT_EQ(c.organiser().renameCollection(summer, "HOLIDAY"), Refusal::taken);
  EXPECT_EQ(c.organiser().renameCollection(street, "\xC3\x89T\xC3\x89"), Refusal::taken);
  EXPECT_EQ(c.organiser().renameCollection(summer, "\xC3\x89T\xC3\x89"), std::nullopt);
  EXPECT_EQ(c.organiser().renameCollection(holiday, "HOLIDAY"), std::nullopt);
  EXPECT_THAT(names(), ElementsAre("HOLIDAY", "\xC3\x89T\xC3\x89",
                                   "Stra\xC3\x9F"
                                   "e"));
  // Only whole names clash; a longer name that begins with a taken one is free.
  EXPECT_EQ(refusedCreate("Holidays"), std::nullopt);

  // The unique index stays the final guard for letters A to Z.
  try {
    // Plain SQL goes around the store's own check of names, so only the index can refuse this row.
    A::run(c, "INSERT INTO collections(name, created_at) VALUES('holiday', 0)");
    ADD_FAILURE() << "the index let a taken name in";
  } catch (const Catalog::CatalogError& e) {
    EXPECT_STREQ(e.what(), "step: UNIQUE constraint failed: collections.name");
  }
}

TEST_F(CatalogCollections, MissingCollectionsAndParentsAreAccepted) {
  const int64_t trips = create("Trips");
  // An id well above the ones in use, so that no collection created in this test receives it.
  const int64_t missing = trips + 100;
  // Writes to an id without a row run and change nothing.
  EXPECT_EQ(c.organiser().renameCollection(missing, "Other"), std::nullopt);
  // The name is checked before it matters whether the row exists, so a taken name is refused even
  // for a missing collection.
  EXPECT_EQ(c.organiser().renameCollection(missing, "trips"), Refusal::taken);
  EXPECT_EQ(c.organiser().moveCollection(missing, std::nullopt, 1), std::nullopt);
  EXPECT_EQ(c.organiser().moveCollection(missing, trips, 1), std::nullopt);
  // With an empty list no member row is written, so the foreign key has nothing to refuse; the
  // non-empty list below is refused.
  c.organiser().addToCollection(missing, {});
  EXPECT_THAT(names(), ElementsAre("Trips"));
  EXPECT_EQ(get(trips).parent, std::nullopt);
  EXPECT_EQ(get(trips).sort, 1.0);
  // The foreign key refuses members of a collection that does not exist.
  try {
    // The item is a real one, so the refusal can only come from the missing collection.
    c.organiser().addToCollection(missing, {A::addItem(c, "/a.jpg")});
    ADD_FAILURE() << "a member of no collection was stored";
  } catch (const Catalog::CatalogError& e) {
    EXPECT_STREQ(e.what(), "step: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM collection_items"), 0);

  // A parent without a row is taken as it is given.
  const int64_t bali = create("Bali", missing);
  EXPECT_EQ(get(bali).parent, missing);
  EXPECT_EQ(get(bali).sort, 1.0);
  // Collections that share a missing parent still count as siblings: Bali has 1, so Java gets 2.
  EXPECT_EQ(get(create("Java", missing)).sort, 2.0);
  // The missing parent would be accepted, but the taken name still decides the answer.
  EXPECT_EQ(refusedCreate("trips", missing), Refusal::taken);
  EXPECT_EQ(c.organiser().moveCollection(trips, missing + 1, 3), std::nullopt);
  EXPECT_EQ(get(trips).parent, missing + 1);
  EXPECT_EQ(get(trips).sort, 3.0);
}

TEST_F(CatalogCollections, ACreateThatWouldLieBelowItselfIsALoop) {
  const int64_t top = create("Top");
  // It has the highest id, which is what makes the id free for reuse: SQLite gives the next row
  // the highest existing id plus one.
  const int64_t doomed = create("Doomed", top);
  c.organiser().deleteCollection(doomed);
  // Row ids are reused: a new row takes the deleted collection's id, so under
  // that id it would be its own parent.
  EXPECT_EQ(refusedCreate("Looped", doomed), Refusal::loop);
  EXPECT_THAT(names(), ElementsAre("Top"));
  // The same through a collection filed under the id the next row gets.
  const int64_t dangling = create("Dangling");
  // The checks below are built on this reuse of the id, so the test stops here if it does not
  // happen.
  ASSERT_EQ(dangling, doomed);
  // Files the collection under the id that the next new row will get, which has no row yet and is
  // therefore accepted.
  ASSERT_EQ(c.organiser().moveCollection(dangling, dangling + 1, 1), std::nullopt);
  // The next row would have this very id, so it would be its own parent.
  EXPECT_EQ(refusedCreate("Looped", dangling + 1), Refusal::loop);
  // The new row would lie under Dangling, and Dangling already lies under the new row's id: a loop
  // of two.
  EXPECT_EQ(refusedCreate("Looped", dangling), Refusal::loop);
  EXPECT_THAT(names(), ElementsAre("Dangling", "Top"));
  // Any other missing parent is still accepted.
  const int64_t elsewhere = create("Elsewhere", dangling + 50);
  // The new row does get the id that Dangling points to, and so becomes its parent. This is no
  // loop, because the chain ends at dangling + 50, which has no row.
  EXPECT_EQ(elsewhere, dangling + 1);
  EXPECT_EQ(get(elsewhere).parent, dangling + 50);
}

TEST_F(CatalogCollections, MovesThatWouldMakeALoopAreRefused) {
  const int64_t top = create("Top");
  const int64_t child = create("Child", top);
  const int64_t grandchild = create("Grandchild", child);
  const int64_t other = create("Other");
  // Covers the collection itself, a direct child and a deeper descendant, so the check has to
  // follow the chain of parents all the way up.
  for (int64_t target : {top, child, grandchild}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(c.organiser().moveCollection(top, target, 5), Refusal::loop);
  }
  // A refused move changes neither the parent nor the sort value; the 5 that was passed is not
  // stored.
  EXPECT_EQ(get(top).parent, std::nullopt);
  EXPECT_EQ(get(top).sort, 1.0);

  EXPECT_EQ(c.organiser().moveCollection(grandchild, other, 3), std::nullopt);
  EXPECT_EQ(get(grandchild).parent, other);
  EXPECT_EQ(c.organiser().moveCollection(child, std::nullopt, 0.5), std::nullopt);
  EXPECT_EQ(get(child).parent, std::nullopt);
  EXPECT_EQ(get(child).sort, 0.5);
  // This same move was refused above. It is allowed now because Child was moved to the top level
  // and no longer lies below Top.
  EXPECT_EQ(c.organiser().moveCollection(top, child, 1), std::nullopt);

  // A damaged tree whose chain loops without the moved collection: the walk
  // ends and the move is refused; moving out to the top level still works.
  A::run(c, "UPDATE collections SET parent=? WHERE id=?", {grandchild, other});
  // Grandchild and Other are now each other's parent, so following parents from Grandchild never
  // meets Top and never reaches the top level. The walk must notice the repetition itself, or it
  // would not end.
  EXPECT_EQ(c.organiser().moveCollection(top, grandchild, 2), Refusal::loop);
  EXPECT_EQ(get(top).parent, child);
  // Moving to the top level has no chain to follow, so it is the way to break such a loop.
  // Afterwards the chain is Grandchild, then Other, then the end, and the move below succeeds.
  EXPECT_EQ(c.organiser().moveCollection(other, std::nullopt, 9), std::nullopt);
  EXPECT_EQ(c.organiser().moveCollection(top, grandchild, 2), std::nullopt);
}

TEST_F(CatalogCollections, DeletingACollectionMovesItsChildrenUpAndKeepsTheItems) {
  const int64_t photo = A::addItem(c, "/a.jpg");
  struct Case {
    const char* label;
    bool nested;  // the deleted collection has a parent of its own
  };
  for (Case k : {Case{"top level", false}, Case{"nested", true}}) {
    SCOPED_TRACE(k.label);
    // Both rounds use the same catalog, where names must be unique, so every name carries the
    // round's letter.
    const std::string tag = k.nested ? "n" : "t";
    // Stays empty in the top-level round, so the same comparison below covers children that move
    // to a grandparent and children that move to the top level.
    std::optional<int64_t> grand;
    if (k.nested) grand = create("Grand " + tag);
    const int64_t doomed = create("Doomed " + tag, grand);
    const int64_t first = create("First " + tag, doomed);
    const int64_t second = create("Second " + tag, doomed);
    // 4.5 is a value that creation would not give, so finding it after the deletion shows that
    // children keep their sort values when they move up.
    ASSERT_EQ(c.organiser().moveCollection(second, doomed, 4.5), std::nullopt);
    c.organiser().addToCollection(doomed, {photo});
    // The photo is also a member of a child, so the count of 1 below shows that only the deleted
    // collection's own memberships are removed.
    c.organiser().addToCollection(first, {photo});

    c.organiser().deleteCollection(doomed);
    EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM collections WHERE id=?", {doomed}), 0);
    EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM collection_items WHERE collection_id=?", {doomed}), 0);
    EXPECT_EQ(get(first).parent, grand);
    EXPECT_EQ(get(first).sort, 1.0);
    EXPECT_EQ(get(second).parent, grand);
    EXPECT_EQ(get(second).sort, 4.5);
    EXPECT_EQ(get(first).count, 1);
  }
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM items WHERE id=?", {photo}), 1);
}

TEST_F(CatalogCollections, CountsAndCoversSeeOnlyLiveMembers) {
  const int64_t a = A::addItem(c, "/a.jpg"), b = A::addItem(c, "/b.jpg"), gone = A::addItem(c, "/g.jpg");
  const int64_t k = create("K");
  const int64_t empty = create("Empty");
  c.organiser().addToCollection(k, {a, b, gone});
  // Fixed times make "gone" the newest member and "a" the oldest, whatever the speed of the
  // inserts above.
  addedAt(k, a, 10);
  addedAt(k, b, 20);
  addedAt(k, gone, 30);
  // If the time were renewed here, "a" would become the newest member and the cover.
  c.organiser().addToCollection(k, {a});  // already a member: keeps its added time
  EXPECT_EQ(A::count(c, "SELECT CAST(added_at AS INTEGER) FROM collection_items WHERE item_id=?", {a}), 10);

  EXPECT_EQ(get(k).count, 3);
  // The cover is the live member added last, so the time of 30 puts "gone" first.
  EXPECT_EQ(get(k).cover, gone);
  // Trashing hides the item from count, cover and list but keeps its membership, which is why it
  // is back further down as soon as it is restored.
  A::setTrashed(c, gone, true);
  EXPECT_EQ(get(k).count, 2);
  EXPECT_EQ(get(k).cover, b);
  EXPECT_THAT(c.organiser().collectionItemIDs(k, 10), ElementsAre(b, a));
  // The limit cuts from the newest end, so the oldest members are the ones left out.
  EXPECT_THAT(c.organiser().collectionItemIDs(k, 1), ElementsAre(b));
  // Without members the count is 0 and there is no cover; the sort is 2 because K came first at
  // the top level.
  EXPECT_EQ(get(empty), (Catalog::Collection{empty, "Empty", 0, std::nullopt, std::nullopt, 2.0}));

  // An id listed twice is removed once, and the repetition is no error.
  c.organiser().removeFromCollection(k, {b, b});
  EXPECT_THAT(c.organiser().collectionItemIDs(k, 10), ElementsAre(a));
  A::setTrashed(c, a, true);
  EXPECT_EQ(get(k).count, 0);
  // The membership of "a" still exists, but with no live member left there is nothing to show as a
  // cover.
  EXPECT_EQ(get(k).cover, std::nullopt);
  A::setTrashed(c, gone, false);
  EXPECT_THAT(c.organiser().collectionItemIDs(k, 10), ElementsAre(gone));

  A::deleteItem(c, gone);  // memberships go with the item
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM collection_items WHERE item_id=?", {gone}), 0);
  // Empty lists are accepted by both calls and have no effect.
  c.organiser().addToCollection(k, {});
  c.organiser().removeFromCollection(k, {});
}

TEST_F(CatalogCollections, AddingSkipsItemsTheCatalogLacksAndIsOneTransaction) {
  const int64_t a = A::addItem(c, "/a.jpg"), b = A::addItem(c, "/b.jpg"), d = A::addItem(c, "/d.jpg");
  const int64_t k = create("K");
  // The unknown item 9999 is passed over without an error, and the repeated "a" is stored once.
  // The order is left open because added times from one call may be equal.
  c.organiser().addToCollection(k, {a, 9999, b, a});
  EXPECT_THAT(c.organiser().collectionItemIDs(k, 10), ::testing::UnorderedElementsAre(a, b));

  // A failing insert takes the whole list back.
  test::addRefusingTrigger(c, "refuse", "INSERT", "collection_items", "new.item_id = " + std::to_string(b));
  // Clears the two earlier members, so that any row found after the failed call can only come from
  // that call. The trigger acts on inserts and does not hinder this.
  A::run(c, "DELETE FROM collection_items", {});
  try {
    // "a" stands before the refused item and "d" after it. An empty collection afterwards shows
    // that neither was kept.
    c.organiser().addToCollection(k, {a, b, d});
    ADD_FAILURE() << "the refused insert went through";
  } catch (const Catalog::CatalogError& e) {
    EXPECT_STREQ(e.what(), "step: refused by test");
  }
  EXPECT_THAT(c.organiser().collectionItemIDs(k, 10), IsEmpty());
  c.organiser().removeFromCollection(k, {a});
  // A successful write after the failure shows that the rollback left the catalog usable.
  c.organiser().addToCollection(k, {a, d});
  // Removing an id that is not a member does nothing, and the rest of the list is still handled.
  c.organiser().removeFromCollection(k, {d, 9999});
  EXPECT_THAT(c.organiser().collectionItemIDs(k, 10), ElementsAre(a));
}

// A saved search is identified by its query and its filters together, compared exactly. The three
// below therefore stay separate, and unlike with collection names "Beach" and "beach" differ.
TEST_F(CatalogCollections, SavedSearchesAreReplacedWhenBothTextsMatch) {
  c.organiser().saveSearch("beach", "{}");
  c.organiser().saveSearch("beach", "{\"kind\":\"video\"}");
  c.organiser().saveSearch("Beach", "{}");
  const auto before = c.organiser().savedSearches();
  ASSERT_EQ(before.size(), 3u);
  // The list starts with the search saved last.
  EXPECT_EQ(before[0].query, "Beach");

  c.organiser().saveSearch("beach", "{}");
  const auto after = c.organiser().savedSearches();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].query, "beach");
  EXPECT_EQ(after[0].filters, "{}");
  EXPECT_GT(after[0].id, before[0].id);  // a new row, listed first
  // Before, the order was "Beach", "beach" with the video filter, then "beach" with "{}". The last
  // was replaced by the new first row, so the other two move down by one place unchanged.
  EXPECT_EQ(after[1], before[0]);
  EXPECT_EQ(after[2], before[1]);

  c.organiser().deleteSavedSearch(after[1].id);
  // Deleting an id that has no row is no error and leaves the list as it is.
  c.organiser().deleteSavedSearch(123456);
  EXPECT_EQ(c.organiser().savedSearches(), (std::vector<Catalog::SavedSearch>{after[0], after[2]}));
}

}  // namespace
}  // namespace quorvin
