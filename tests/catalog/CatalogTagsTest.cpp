// Tags on a real catalog file.
#include <gmock/gmock.h>

#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogFixture.h"

namespace quorvin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Runs the organiser's tag calls on a catalog file and compares the raw item_tags rows with what
// the lookups answer. Three live items stand ready before each test body, and rows() reads the
// table itself, so it also shows tags of trashed items, which the counts and the tag lookup hide.
// Within a test the steps build on one another: a tag or a trash mark left by one step is part of
// what the next expects, so moving a step changes the expected rows after it.
class CatalogTags : public CatalogFixture {
 protected:
  // Every (item, tag) row, by item then tag.
  std::vector<std::pair<int64_t, std::string>> rows() {
    return A::query(catalog, "SELECT item_id, tag FROM item_tags ORDER BY item_id, tag", {},
                    [](const A::Row& r) { return std::make_pair(r.integer(0), r.text(1)); });
  }
  // The items are added in declaration order once the base fixture is built. Expectations on
  // rows() list a, then b, then c, so they need ids that rise in this order, and the mtimes 1, 2,
  // 3 make newest first read c, b, a.
  int64_t a = add({.path = "/a", .mtime = 1});
  int64_t b = add({.path = "/b", .mtime = 2});
  int64_t c = add({.path = "/c", .mtime = 3});
};

TEST_F(CatalogTags, AddKeepsTheFirstFormAndRemoveIgnoresASCIICase) {
  catalog.organiser().addTag("beach", {a, b});
  // Item a already has the tag in another case, so its row stays "beach"; c has none and takes the
  // form given here. One tag can thus be stored in two spellings.
  catalog.organiser().addTag("Beach", {a, c});
  EXPECT_THAT(rows(), ElementsAre(Pair(a, "beach"), Pair(b, "beach"), Pair(c, "Beach")));

  catalog.trash().markTrashed({b});
  catalog.organiser().removeTag("BEACH", std::nullopt);  // from every item, trashed ones too
  EXPECT_THAT(rows(), IsEmpty());

  catalog.organiser().addTag("sea", {a, b, c});
  // With a list, only the listed items lose the tag, so c keeps its row; std::nullopt above meant
  // every item.
  catalog.organiser().removeTag("Sea", std::vector<int64_t>{a, b});
  EXPECT_THAT(rows(), ElementsAre(Pair(c, "sea")));

  // Ids the catalog lacks are skipped; a repeated id is tagged once.
  catalog.organiser().addTag("x", {a, 9999, c, a});
  EXPECT_THAT(rows(), ElementsAre(Pair(a, "x"), Pair(c, "sea"), Pair(c, "x")));
  // The unknown 9999 comes first and must not stop c from losing the tag; a is not listed and
  // keeps it.
  catalog.organiser().removeTag("x", std::vector<int64_t>{9999, c});
  EXPECT_THAT(rows(), ElementsAre(Pair(a, "x"), Pair(c, "sea")));

  // A list is one transaction: a failing insert takes the whole add back.
  failOn("INSERT", "item_tags", "new.item_id = " + std::to_string(b));
  // Item a comes before b in the list, so unchanged rows afterwards show that nothing of a's
  // insert stayed when b was refused.
  EXPECT_EQ(errorOf([&] { catalog.organiser().addTag("y", {a, b, c}); }), "step: refused by test");
  EXPECT_THAT(rows(), ElementsAre(Pair(a, "x"), Pair(c, "sea")));

  // The log opens only here, so it holds none of the earlier statements. An empty list has to mean
  // no items and run no SQL, unlike std::nullopt, which removes from every item.
  StatementLog log(catalog);
  catalog.organiser().addTag("y", {});
  catalog.organiser().removeTag("y", std::vector<int64_t>{});
  EXPECT_THAT(log.statements(), IsEmpty());
}

TEST_F(CatalogTags, RenameMergesIntoAnExistingTag) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<int64_t>>> before;
    std::string from, to;
    std::vector<std::pair<int64_t, std::string>> after;
  };
  // In the first case b carries both trip and holiday and must end with a single holiday row. The
  // case-only and unknown-tag cases expect the rows unchanged.
  std::vector<Case> cases = {
      {"onto an existing tag",
       {{"trip", {a, b}}, {"holiday", {b, c}}},
       "trip",
       "holiday",
       {{a, "holiday"}, {b, "holiday"}, {c, "holiday"}}},
      {"to a new tag", {{"trip", {a}}}, "trip", "Travel", {{a, "Travel"}}},
      {"only the case of A-Z changes", {{"beach", {a, b}}}, "beach", "Beach", {{a, "beach"}, {b, "beach"}}},
      {"an unknown tag", {{"sea", {a}}}, "nope", "sea", {{a, "sea"}}},
      {"in the trash too", {{"old", {b}}}, "OLD", "new", {{b, "new"}}},
  };
  // Trashed once ahead of the loop, so each case that names b also checks a rename on a trashed
  // item.
  catalog.trash().markTrashed({b});
  for (const Case& k : cases) {
    // rows() returns the whole table, so tags left by the previous case would show up in this
    // one's result.
    A::run(catalog, "DELETE FROM item_tags", {});
    for (const auto& [tag, items] : k.before) catalog.organiser().addTag(tag, items);
    catalog.organiser().renameTag(k.from, k.to);
    EXPECT_EQ(rows(), k.after) << k.name;
  }
}

TEST_F(CatalogTags, CountsListsAndLookupsHideTheTrashUntilRestored) {
  catalog.organiser().addTag("Sea", {a, b});
  catalog.organiser().addTag("sea", {c});
  catalog.organiser().addTag("alpha", {a});
  catalog.organiser().addTag("Zulu", {b});
  catalog.organiser().addTag("beta", {c});
  auto counts = catalog.organiser().tagCounts();
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(counts[0].count, 3);  // Sea and sea are one tag
  EXPECT_THAT(counts[0].tag, ::testing::AnyOf("Sea", "sea"));
  // Equal counts fall back to the tag without regard to case: alpha, beta, Zulu. Plain byte order
  // would put Zulu first.
  EXPECT_EQ(counts[1], (Catalog::TagCount{"alpha", 1}));  // then by tag ignoring case
  EXPECT_EQ(counts[2], (Catalog::TagCount{"beta", 1}));
  EXPECT_EQ(counts[3], (Catalog::TagCount{"Zulu", 1}));
  EXPECT_THAT(catalog.organiser().itemIDsTagged(std::string("SEA"), 10), ElementsAre(c, b, a));  // newest first
  // The limit cuts after the ordering, so the oldest item, a, is the one dropped.
  EXPECT_THAT(catalog.organiser().itemIDsTagged(std::string("sea"), 2), ElementsAre(c, b));

  catalog.trash().markTrashed({c});
  // With c hidden, the live items hold only the spelling "Sea", so here the exact form can be
  // checked as well as the count.
  EXPECT_EQ(catalog.organiser().tagCounts()[0], (Catalog::TagCount{"Sea", 2}));
  EXPECT_THAT(catalog.organiser().itemIDsTagged(std::string("sea"), 10), ElementsAre(b, a));
  catalog.trash().restore(c);
  EXPECT_EQ(catalog.organiser().tagCounts()[0].count, 3);
  EXPECT_THAT(catalog.organiser().itemIDsTagged(std::string("sea"), 10), ElementsAre(c, b, a));

  catalog.trash().markTrashed({b});
  catalog.items().setPlace(b, "", "Bali");
  // Lookups by id do not hide the trash: b is trashed and still answers with its tags and its
  // place. Unknown 999 has no entry, and a, which has no place, is absent from places().
  auto tags = catalog.organiser().tags({a, b, 999});
  // The items may come in any order, but each item's tags are sorted ignoring case, so alpha
  // stands before Sea.
  EXPECT_THAT(tags, UnorderedElementsAre(Pair(a, ElementsAre("alpha", "Sea")), Pair(b, ElementsAre("Sea", "Zulu"))));
  EXPECT_THAT(catalog.items().places({a, b, 999}), UnorderedElementsAre(Pair(b, "Bali")));

  StatementLog log(catalog);
  EXPECT_THAT(catalog.organiser().tags({}), IsEmpty());
  EXPECT_THAT(catalog.items().places({}), IsEmpty());
  EXPECT_THAT(log.statements(), IsEmpty());
}

TEST_F(CatalogTags, DeletingOrReplacingAnItemTakesItsTags) {
  catalog.organiser().addTag("keep", {a, b});
  catalog.items().deleteItems(std::vector<int64_t>{a});
  // Same volume and path as b with another mtime and size, so this replaces b's row. The tags are
  // then looked up under the id the call returns, whether or not it equals b.
  int64_t b2 = catalog.items().upsertItem({"v1", "/b", Catalog::Kind::photo, 5, 5, {}, "", "", 0, "", ""});
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(catalog.organiser().tags({b2}), IsEmpty());
}

}  // namespace
}  // namespace quorvin::test
