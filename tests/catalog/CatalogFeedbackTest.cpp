// Search feedback rows on a real catalog file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/OrganiserStore.h"
#include "support/CatalogAccess.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using A = CatalogTestAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
// A reference to the function, so the tests below can call it by this name.
constexpr auto& secondsNow = test::now;

TEST(CatalogFeedback, OneJudgementPerQueryTextAndItem) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  const int64_t a = A::addItem(c, "/a.jpg"), b = A::addItem(c, "/b.jpg");
  c.organiser().clearFeedback();  // on an empty table
  EXPECT_THAT(c.organiser().allFeedback(), IsEmpty());

  // Taken before the inserts, so the stored time can be checked to lie between this moment and the
  // check itself.
  const double start = secondsNow();
  c.organiser().addFeedback("pantai", {0.25f, -1.5f}, a, 1);
  // The same text and item as the line above, so the signal, the embedding and its length are all
  // replaced. The embedding is not part of what identifies a row.
  c.organiser().addFeedback("pantai", {0.125f, 3.0f, 1e-7f}, a, -1);  // replaces the first
  c.organiser().addFeedback("Pantai", {1.0f}, a, 1);                  // another query text
  c.organiser().addFeedback("pantai ", {}, a, 1);                     // so is one with a space
  c.organiser().addFeedback("pantai", {2.0f}, b, 1);
  EXPECT_THAT(c.organiser().allFeedback(),
              UnorderedElementsAre(Catalog::Feedback{"pantai", {0.125f, 3.0f, 1e-7f}, a, -1},
                                   Catalog::Feedback{"Pantai", {1.0f}, a, 1}, Catalog::Feedback{"pantai ", {}, a, 1},
                                   Catalog::Feedback{"pantai", {2.0f}, b, 1}));
  const double at =
      A::query(c, "SELECT at FROM search_feedback WHERE query='pantai' AND item_id=?", {a}, [](const A::Row& r) {
        return r.real(0);
      }).at(0);
  // This row was written twice and at() would take the first match, but the list above has shown
  // that only one is left.
  EXPECT_GE(at, start);
  EXPECT_LE(at, secondsNow());

  // Feedback stays while its item is in the trash and goes with its row.
  A::setTrashed(c, b, true);
  EXPECT_EQ(c.organiser().allFeedback().size(), 4u);
  // Item a holds three of the four rows, one per spelling of the query, and all three go with it.
  A::deleteItem(c, a);
  EXPECT_THAT(c.organiser().allFeedback(), ElementsAre(Catalog::Feedback{"pantai", {2.0f}, b, 1}));

  c.organiser().clearFeedback();
  EXPECT_THAT(c.organiser().allFeedback(), IsEmpty());
}

TEST(CatalogFeedback, StoredEmbeddingsOfAnySizeReadBack) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  const int64_t a = A::addItem(c, "/a.jpg");
  struct Case {
    size_t bytes;
    size_t floats;
  };
  // Only whole groups of four bytes count: 3 bytes give no float, 6 give one and 8 give two.
  for (Case k : {Case{0, 0}, Case{3, 0}, Case{6, 1}, Case{8, 2}}) {
    SCOPED_TRACE(k.bytes);
    c.organiser().clearFeedback();
    // Written as raw SQL because addFeedback takes floats and so could never store a length that
    // is not a multiple of four.
    A::run(c, "INSERT INTO search_feedback(query, qemb, item_id, signal, at) VALUES('q', ?, ?, 1, 0)",
           {Catalog::Blob(k.bytes, 0), a});
    auto rows = c.organiser().allFeedback();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].embedding, std::vector<float>(k.floats, 0.0f));
  }
}

TEST(CatalogFeedback, AListOfItemsIsMarkedTogetherSkippingItemsTheCatalogLacks) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  const int64_t a = A::addItem(c, "/a.jpg"), b = A::addItem(c, "/b.jpg"), d = A::addItem(c, "/d.jpg");
  c.organiser().addFeedback("pantai", {1.0f}, a, -1);
  c.organiser().addFeedback("laut", {3.0f}, b, 1);
  // 777 is skipped without an error, and a, listed twice, still ends with one row. Its earlier -1
  // becomes 1 with the new embedding, while the row for another query stays.
  c.organiser().addFeedback("pantai", std::vector<float>{2.0f}, std::vector<int64_t>{a, 777, b, a}, 1);
  EXPECT_THAT(c.organiser().allFeedback(),
              UnorderedElementsAre(Catalog::Feedback{"pantai", {2.0f}, a, 1}, Catalog::Feedback{"laut", {3.0f}, b, 1},
                                   Catalog::Feedback{"pantai", {2.0f}, b, 1}));

  // One transaction: a failing insert keeps the rows as they were.
  test::addRefusingTrigger(c, "refuse", "INSERT", "search_feedback", "new.item_id = " + std::to_string(d));
  const auto before = c.organiser().allFeedback();
  // The trigger refuses only d, which comes after a in the list. The row of a may already have
  // been replaced by then, so the rollback has to bring back its old signal and embedding.
  EXPECT_THROW(c.organiser().addFeedback("pantai", std::vector<float>{4.0f}, std::vector<int64_t>{a, d}, -1),
               Catalog::CatalogError);
  EXPECT_THAT(c.organiser().allFeedback(), ::testing::UnorderedElementsAreArray(before));
}

TEST(CatalogFeedback, AFailedInsertLeavesNoRow) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  try {
    // Unlike the list form, which skips unknown items, the form for a single item reports them.
    // The foreign key on item_id refuses the row.
    c.organiser().addFeedback("q", {1.0f}, 777, 1);  // no such item
    // Reached only when nothing was thrown; without it the test would pass in that case.
    ADD_FAILURE() << "feedback on a missing item was stored";
  } catch (const Catalog::CatalogError& e) {
    EXPECT_STREQ(e.what(), "step: FOREIGN KEY constraint failed");
  }
  EXPECT_THAT(c.organiser().allFeedback(), IsEmpty());
}

}  // namespace
}  // namespace quorvin
