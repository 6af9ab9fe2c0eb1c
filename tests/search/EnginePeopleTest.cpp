// The engine's people operations on a real catalog and the real face
// clusters: listing, suggestions, renames with the name check, merges with
// their undo, forgetting, and faces filed by a worker while a person changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "catalog/PeopleStore.h"
#include "indexer/Indexer.h"
#include "search/EnginePeople.h"
#include "support/CatalogAuthorizer.h"
#include "support/PeopleFixture.h"

namespace quorvin {
namespace {

using test::faceAlong;
using test::FaceSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

using EnginePeople = test::PeopleFixture;

// Keeps the order of the list, so that tests can check the ranking and not just the members.
std::vector<int64_t> idsOf(const std::vector<Catalog::Person>& people) {
  std::vector<int64_t> ids;
  for (const auto& p : people) ids.push_back(p.id);
  return ids;
}

// (a, b) of each suggestion, in order.
std::vector<std::pair<int64_t, int64_t>> pairsOf(const std::vector<Engine::People::MergeSuggestion>& suggestions) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (const auto& s : suggestions) pairs.emplace_back(s.a.id, s.b.id);
  return pairs;
}

TEST_F(EnginePeople, ListsPeopleWithTwoFacesNamedFirstWithinTheLimit) {
  const int64_t x = photo("/x.jpg"), y = photo("/y.jpg"), z = photo("/z.jpg");
  const int64_t gone = photo("/gone.jpg", 1, true);
  // With three faces against Ani's two, this person would come first by number of faces; having no
  // name puts it second.
  const int64_t many = personWith("", {{x}, {y}, {z}});
  const int64_t named = personWith("Ani", {{x}, {y}});
  personWith("Solo", {{x}});                     // one face
  personWith("Trashed", {{x}, {gone}, {gone}});  // one face on a live item
  EXPECT_THAT(idsOf(engine().people().people(60)), ElementsAre(named, many));
  EXPECT_THAT(idsOf(engine().people().people(1)), ElementsAre(named));
  EXPECT_THAT(engine().people().people(0), IsEmpty());
  EXPECT_THAT(engine().people().people(-1), IsEmpty());  // a LIMIT of -1 would read every row
  // The largest possible limit has to work like no limit, without overflowing on the way to the
  // query.
  EXPECT_THAT(idsOf(engine().people().people(std::numeric_limits<int64_t>::max())), ElementsAre(named, many));
}

TEST_F(EnginePeople, ItemsOfAPersonAreListedResultsNewestFirst) {
  test::NewItem video;
  video.path = "/clip.mp4";
  video.kind = Catalog::Kind::video;
  video.frames = {test::axisEmbedding(1), test::axisEmbedding(2)};
  // The first frame lies at 3 seconds, which is the time the result must carry; a photo has no
  // such time and reports -1.
  video.start = 3;
  video.mtime = 300;
  const int64_t clip = add(video);
  // The trashed photo is the newest of the three by its time of 400, so it would lead the list if
  // trashed items were not left out.
  const int64_t older = photo("/older.jpg", 100), gone = photo("/gone.jpg", 400, true);
  const int64_t p = personWith("Ani", {{older}, {clip}, {gone}});

  std::vector<Engine::Result> items = engine().people().itemsOf(p, 120);
  ASSERT_EQ(test::pathsOf(items), (std::vector<std::string>{"/clip.mp4", "/older.jpg"}));
  EXPECT_EQ(items[0].ts, 3);  // the video's earliest frame
  EXPECT_EQ(items[1].ts, -1);
  EXPECT_EQ(items[0].volume, volumeOne());
  // Nothing was searched for, so there is no similarity to report.
  EXPECT_FALSE(items[0].score);
  EXPECT_THAT(engine().people().itemsOf(p, 1), ::testing::SizeIs(1));
  EXPECT_THAT(engine().people().itemsOf(p, -5), IsEmpty());
  EXPECT_THAT(engine().people().itemsOf(9999, 120), IsEmpty());
}

TEST_F(EnginePeople, SuggestsAlikePeopleUnlessBothNamedBothSingleOrMarkedDifferent) {
  const int64_t i1 = photo("/1.jpg"), i2 = photo("/2.jpg");
  // People alike share an axis and are turned from it towards axes of their
  // own; people of different axes are not alike at all.
  const int64_t ani = personWith("Ani", {{i1, faceAlong(0)}, {i2, faceAlong(0)}});
  // One face is enough here because the other side has two; only a pair with a single face on both
  // sides is left out.
  const int64_t anon = personWith("", {{i1, faceAlong(0, 0.8, 40)}});
  personWith("Budi", {{i1, faceAlong(1)}, {i2, faceAlong(1)}});
  personWith("Budi Dua", {{i1, faceAlong(1, 0.8, 41)}});  // two named
  personWith("", {{i1, faceAlong(2)}});
  personWith("", {{i1, faceAlong(2, 0.9, 42)}});  // two with one face each
  const int64_t c1 = personWith("", {{i1, faceAlong(3)}, {i2, faceAlong(3)}});
  const int64_t c2 = personWith("", {{i1, faceAlong(3, 0.6, 43)}, {i2, faceAlong(3, 0.6, 43)}});
  // With c2 this person has only 0.6 * 0.3 = 0.18 in common, as their own axes 43 and 44 are
  // unrelated, so it pairs with neither of them.
  personWith("", {{i1, faceAlong(3, 0.3, 44)}, {i2, faceAlong(3, 0.3, 44)}});  // below 0.42 with c1

  std::vector<Engine::People::MergeSuggestion> pairs = engine().people().mergeSuggestions(20);
  // The most alike pair comes first, 0.8 before 0.6, and a limit of 1 below therefore keeps Ani's
  // pair.
  EXPECT_THAT(pairsOf(pairs), ElementsAre(std::pair{ani, anon}, std::pair{c1, c2}));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_NEAR(pairs[0].sim, 0.8, 1e-5);
  EXPECT_EQ(pairs[0].a.name, "Ani");
  EXPECT_EQ(pairs[0].a.faceCount, 2);
  EXPECT_EQ(pairs[0].b.faceCount, 1);
  EXPECT_THAT(pairsOf(engine().people().mergeSuggestions(1)), ElementsAre(std::pair{ani, anon}));
  EXPECT_THAT(engine().people().mergeSuggestions(0), IsEmpty());
  EXPECT_THAT(engine().people().mergeSuggestions(-3), IsEmpty());

  // Marked as different in either order.
  engine().people().markNotSame(anon, ani);
  engine().people().markNotSame(c1, c2);
  EXPECT_THAT(engine().people().mergeSuggestions(20), IsEmpty());
}

TEST_F(EnginePeople, SuggestionsLeaveOutPeopleWithoutLiveFaces) {
  const int64_t live = photo("/live.jpg"), gone = photo("/gone.jpg", 1, true);
  personWith("", {{live, faceAlong(0)}, {live, faceAlong(0)}});
  // At 0.9 and with two faces on each side the pair meets the other conditions for a suggestion,
  // so only the trashed photo can keep it out.
  personWith("", {{gone, faceAlong(0, 0.9)}, {gone, faceAlong(0, 0.9)}});
  EXPECT_THAT(engine().people().mergeSuggestions(20), IsEmpty());
}

TEST_F(EnginePeople, RenameTrimsAndRefusesANameAnotherPersonHas) {
  // The photo for "Hidden" is trashed, and a name found only there does not block others from
  // taking it.
  const int64_t i1 = photo("/1.jpg"), trashed = photo("/t.jpg", 1, true);
  const int64_t five = personWith("Lama", {{i1}});
  const int64_t nine = personWith("ani", {{i1}});
  const int64_t accented = personWith("Ságara", {{i1}});
  personWith("Hidden", {{trashed}});  // only on a trashed item

  struct Case {
    std::string asked;
    std::optional<int64_t> takenBy;
    std::string takenName;
    std::string stored;  // five's name afterwards
  };
  // The cases run in order on the same person, so a refused rename leaves the name of the case
  // before. Names are compared without regard to case or accents, after trimming that also covers
  // the wide space U+3000, but stored as typed apart from the trimming: "LAMA" replaces "Lama".
  const Case cases[] = {
      {"  Ani\n", nine, "ani", "Lama"},
      {"AnÍ", nine, "ani", "Lama"},
      {"\u3000sagara\t", accented, "Ságara", "Lama"},
      {"LAMA", std::nullopt, "", "LAMA"},  // its own name in another case
      {"hidden", std::nullopt, "", "hidden"},
      {" Dewi \r\n", std::nullopt, "", "Dewi"},
      {"   \n", std::nullopt, "", ""},  // clears without a check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    if (c.takenBy) {
      try {
        engine().people().renamePerson(five, c.asked);
        // Reached only if the rename did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE() << "not refused";
      } catch (const Engine::People::PersonError& error) {
        EXPECT_EQ(error.which(), Engine::People::PersonError::Case::nameTaken);
        EXPECT_EQ(error.id(), *c.takenBy);
        EXPECT_EQ(error.name(), c.takenName);
      }
    } else {
      engine().people().renamePerson(five, c.asked);
    }
    EXPECT_EQ(nameOf(five), c.stored);
  }
  // An unnamed person holds no name, not even one that folds to nothing.
  personWith("", {{i1}});
  // A combining accent alone folds to an empty text, which would equal the empty name of the
  // person just added if unnamed people took part in the check.
  EXPECT_NO_THROW(engine().people().renamePerson(five, "\u0301"));
}

TEST_F(EnginePeople, MergeMovesFacesInCatalogAndClustersAndUndoGivesThemBack) {
  const int64_t i1 = photo("/1.jpg"), i2 = photo("/2.jpg");
  const int64_t ani = personWith("Ani", {{i1, faceAlong(0)}, {i2, faceAlong(0)}});
  const int64_t budi = personWith("Budi", {{i1, faceAlong(1)}});
  // Read before the merge, since afterwards the faces of both are listed under budi and cannot be
  // told apart by person.
  const std::vector<int64_t> aniFaces = facesOf(ani), budiFaces = facesOf(budi);

  // The first person is merged into the second: ani loses its row, and the undo record keeps the
  // ids of its faces and its name.
  Catalog::MergeUndo undo = engine().people().mergePeople(ani, budi);
  EXPECT_THAT(undo.faceIDs, UnorderedElementsAreArray(aniFaces));
  EXPECT_EQ(undo.name, "Ani");
  EXPECT_EQ(nameOf(ani), "<no row>");
  EXPECT_EQ(facesOf(budi).size(), 3u);
  EXPECT_EQ(clusters().count(), 1u);
  // A new face like Ani's is filed under Budi now.
  EXPECT_EQ(clusters().assign(faceAlong(0), [] { return int64_t(-1); }).person, budi);

  const std::optional<int64_t> back = engine().people().unmerge(undo);
  ASSERT_TRUE(back);
  // The undo makes a new row rather than reviving the old one, so whoever still holds the old id
  // must switch to the returned one.
  EXPECT_NE(*back, ani);
  EXPECT_EQ(nameOf(*back), "Ani");
  EXPECT_THAT(facesOf(*back), UnorderedElementsAreArray(aniFaces));
  EXPECT_THAT(facesOf(budi), UnorderedElementsAreArray(budiFaces));
  // The clusters were reloaded from the catalog.
  EXPECT_EQ(clusters().count(), 2u);
  EXPECT_EQ(clusters().assign(faceAlong(0), [] { return int64_t(-1); }).person, *back);
}

TEST_F(EnginePeople, UndoLeavesTheNameWhenItIsTakenMeanwhile) {
  const int64_t i1 = photo("/1.jpg");
  const int64_t ani = personWith("Ani", {{i1, faceAlong(0)}});
  const int64_t budi = personWith("", {{i1, faceAlong(1)}});
  Catalog::MergeUndo undo = engine().people().mergePeople(ani, budi);
  // Budi had no name, and the merged person's row is gone, so nothing refuses this rename. It now
  // holds a name that equals "Ani" apart from case.
  engine().people().renamePerson(budi, "ani");
  const std::optional<int64_t> back = engine().people().unmerge(undo);
  ASSERT_TRUE(back);
  // The person and its faces come back all the same; only the name is given up, so that no two
  // people share one.
  EXPECT_EQ(nameOf(*back), "");
  EXPECT_EQ(nameOf(budi), "ani");
}

TEST_F(EnginePeople, MergeRefusesAPersonWithoutARowAndChangesNothing) {
  const int64_t i1 = photo("/1.jpg");
  const int64_t five = personWith("", {{i1, faceAlong(0)}, {i1, faceAlong(0)}});
  const int64_t gone = personWith("", {{i1, faceAlong(1)}});
  engine().people().forgetPerson(gone);
  const std::vector<int64_t> faces = facesOf(five);
  // Tries the missing person as source and as target. In both directions the error must name the
  // missing one, not simply the first argument.
  for (auto [source, target] : {std::pair{five, gone}, std::pair{gone, five}}) {
    try {
      engine().people().mergePeople(source, target);
      ADD_FAILURE() << "merged " << source << " into " << target;
    } catch (const Engine::People::PersonError& error) {
      EXPECT_EQ(error.which(), Engine::People::PersonError::Case::notFound);
      EXPECT_EQ(error.id(), gone);
    }
    EXPECT_EQ(facesOf(five), faces);
    EXPECT_EQ(orphanFaces(), 0);
    // The clusters must be as untouched as the catalog: a face like five's still leads to five.
    EXPECT_EQ(clusters().assign(faceAlong(0), [] { return int64_t(-1); }).person, five);
  }
}

TEST_F(EnginePeople, UndoOfFacesThatAreGoneMakesNobody) {
  const int64_t i1 = photo("/1.jpg");
  const int64_t ani = personWith("Ani", {{i1, faceAlong(0)}});
  const int64_t budi = personWith("Budi", {{i1, faceAlong(1)}});
  Catalog::MergeUndo undo = engine().people().mergePeople(ani, budi);
  engine().people().forgetPerson(budi);
  // Counted after budi and the moved faces are gone, so an undo that made a person without faces
  // would show as one row more.
  const int64_t rows = peopleRows();
  EXPECT_EQ(engine().people().unmerge(undo), std::nullopt);
  EXPECT_EQ(peopleRows(), rows);
}

TEST_F(EnginePeople, ForgetDeletesThePersonItsFacesAndTheirCropsOnly) {
  const int64_t i1 = photo("/1.jpg"), i2 = photo("/2.jpg");
  const int64_t ani = personWith("Ani", {{i1, faceAlong(0)}, {i2, faceAlong(0)}});
  const int64_t budi = personWith("Budi", {{i1, faceAlong(1)}});
  std::vector<std::filesystem::path> aniCrops, budiCrops;
  // The paths are built from the face ids, which can no longer be listed once the person is
  // forgotten, so they are collected first.
  for (int64_t face : facesOf(ani)) aniCrops.push_back(engine().people().faceCropPath(face));
  for (int64_t face : facesOf(budi)) budiCrops.push_back(engine().people().faceCropPath(face));
  // The crop files are written by hand, as their content does not matter here, only whether they
  // are still there afterwards.
  for (const auto& crop : aniCrops) test::writeFile(crop, "jpeg");
  for (const auto& crop : budiCrops) test::writeFile(crop, "jpeg");
  EXPECT_EQ(aniCrops[0], catalog().thumbsDir() / ("face-" + std::to_string(facesOf(ani)[0]) + ".jpg"));

  engine().people().forgetPerson(ani);
  EXPECT_EQ(nameOf(ani), "<no row>");
  EXPECT_THAT(facesOf(ani), IsEmpty());
  for (const auto& crop : aniCrops) EXPECT_FALSE(std::filesystem::exists(crop)) << crop;
  for (const auto& crop : budiCrops) EXPECT_TRUE(std::filesystem::exists(crop)) << crop;
  EXPECT_EQ(clusters().count(), 1u);
  // Budi's one face remains; Ani's two have left the clusters as well as the catalog.
  EXPECT_EQ(clusters().faceCount(), 1u);
  EXPECT_NO_THROW(engine().people().forgetPerson(ani));  // once more: nothing left to delete
}

// A worker that had person A from the clusters before A was merged into B
// or forgotten files its face once the catalog's change is done and before
// the clusters change (it waited for the catalog meanwhile): the face must
// not stay under A. The worker starts once the catalog deletes A; the
// clusters are kept busy until its face is in.
TEST_F(EnginePeople, AFaceFiledDuringAChangeOfItsPersonKeepsAPerson) {
  using namespace std::chrono_literals;
  const int64_t i1 = photo("/1.jpg");
  // The last axis keeps B unlike the faces used in either round.
  const int64_t b = personWith("B", {{i1, faceAlong(int(test::kFaceDim) - 1)}});
  for (const bool merge : {true, false}) {
    SCOPED_TRACE(merge ? "merge" : "forget");
    // The second round needs an axis of its own: after the merge, B's cluster also holds faces
    // along axis 0, and a face there would lead to B instead of the new person.
    const int axis = merge ? 0 : 1;
    const int64_t a = personWith("", {{i1, faceAlong(axis)}});
    const int64_t held = clusters().assign(faceAlong(axis), [] { return int64_t(-1); }).person;
    ASSERT_EQ(held, a);

    // The order the promises enforce: the clusters are busy, the change starts and reaches its
    // delete, the worker files its face, and only then are the clusters released for the rest of
    // the change.
    std::promise<void> deleting, clustersBusy, filed;
    std::future<void> whenDeleting = deleting.get_future(), whenFiled = filed.get_future();
    std::atomic<bool> seen{false};
    int64_t faceID = 0;
    test::CatalogAuthorizer hook(catalog(), [&](int action, const std::string& table) {
      // SQLite asks its authorizer while it prepares a statement and may ask more than once. The
      // flag lets only the first call through, because setting a promise twice throws. Returning
      // false lets the delete go ahead.
      if (action == SQLITE_DELETE && table == "people" && !seen.exchange(true)) deleting.set_value();
      return false;
    });
    std::thread blocker([&] {
      // Nobody lies along this axis, so assign has to call the callback, and the clusters stay
      // busy for as long as the callback waits.
      clusters().assign(faceAlong(axis + 2), [&] {
        clustersBusy.set_value();
        EXPECT_TRUE(test::arrives(whenFiled, 20s));
        return int64_t(-1);  // stores nothing
      });
    });
    // The change must not begin earlier, or it could get to the clusters before they are held and
    // the face would arrive too late to test anything.
    ASSERT_TRUE(test::arrives(clustersBusy.get_future(), 20s));
    std::thread worker([&] {
      if (!test::arrives(whenDeleting, 20s)) return;
      // Files the face under the id fetched before the change, which by now may belong to a
      // deleted row.
      faceID = catalog().people().addFace(i1, held, -1, {0, 0, 1, 1}, 0.5, faceAlong(axis));
      filed.set_value();
    });

    Catalog::MergeUndo undo;
    if (merge) {
      undo = engine().people().mergePeople(a, b);
    } else {
      engine().people().forgetPerson(a);
    }
    // The worker writes faceID without a lock; joining it first makes the value visible to the
    // checks below.
    worker.join();
    blocker.join();
    EXPECT_EQ(orphanFaces(), 0);
    if (merge) {
      ASSERT_TRUE(catalog().people().face(faceID));
      EXPECT_EQ(catalog().people().face(faceID)->personID, b);
      EXPECT_THAT(undo.faceIDs, ::testing::Contains(faceID));  // the undo gives it back too
    } else {
      // Forgetting takes the late face along with the person, as there is nobody else to give it
      // to.
      EXPECT_FALSE(catalog().people().face(faceID));
    }
  }
}

TEST_F(EnginePeople, WithoutAFaceModelOnlyTheCatalogChanges) {
  faceSupport = false;
  const int64_t i1 = photo("/1.jpg");
  const int64_t ani = personWith("", {{i1, faceAlong(0)}, {i1, faceAlong(0)}});
  // At 0.9 and with two faces each, these two would be suggested if there were a face model to
  // compare them.
  const int64_t budi = personWith("", {{i1, faceAlong(0, 0.9)}, {i1, faceAlong(0, 0.9)}});
  // Makes sure the switch took effect; with a model loaded the checks below would say nothing
  // about the case without one.
  ASSERT_FALSE(engine().indexer().faces());
  EXPECT_THAT(engine().people().mergeSuggestions(20), IsEmpty());

  Catalog::MergeUndo undo = engine().people().mergePeople(ani, budi);
  EXPECT_EQ(facesOf(budi).size(), 4u);
  // The undo rests on the catalog's rows alone: it finds ani's two faces by the ids in the record
  // and leaves budi its own two.
  const std::optional<int64_t> back = engine().people().unmerge(undo);
  ASSERT_TRUE(back);
  EXPECT_EQ(facesOf(*back).size(), 2u);
  engine().people().forgetPerson(*back);
  EXPECT_THAT(facesOf(*back), IsEmpty());
  EXPECT_EQ(facesOf(budi).size(), 2u);
}

}  // namespace
}  // namespace quorvin
