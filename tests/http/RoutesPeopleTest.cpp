// The people routes through the router on a main loop of their own, over a
// real engine with face support and a real catalog: the person objects, a
// person's faces and items, suggestions and their dismissal, and the changes
// of a person with their undo, refusals and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/PeopleStore.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "http/Settings.h"
#include "search/EnginePeople.h"
#include "support/CatalogAuthorizer.h"
#include "support/LoopThread.h"
#include "support/PeopleFixture.h"
#include "support/RouteCalls.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::faceAlong;
using test::keysOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using Answer = test::RouteAnswer;
using Query = std::map<std::string, std::string>;

// Makes the catalog's statements that would do `action` on the table fail
// as they are prepared, while it lives.
struct Refusal : test::CatalogAuthorizer {
  // The refusal ends with the object's scope, so the tests give each one a block of its own and
  // send the requests that should succeed after that block.
  Refusal(Catalog& catalog, int action, std::string table)
      : CatalogAuthorizer(catalog, refusing(action, std::move(table))) {}
};

class RoutesPeople : public test::PeopleFixture {
 protected:
  // Sets the state up on the first call only, while it has no engine yet. Every helper below goes
  // through here, so a test may fill the catalog first and the first request or state read does
  // the setting up.
  AgentState& agent() {
    if (!state.engine) {
      test::setUpAgentStateOn(state, engine(), catalogPath, dir / "data");
      // Kept inside the test's own directory, where the dismissal test reads the stored settings
      // back.
      state.settingsFile = dir / "data" / "settings.json";
    }
    return state;
  }

  // Runs one request on the main loop and waits up to 60 seconds for its answer. A late answer, or
  // one that jsonAnswer cannot turn into an Answer, gives an empty Answer. ADD_FAILURE records the
  // timeout without ending the test, so the caller's own checks then run against that empty value.
  Answer ask(const std::string& method, const std::string& path, Query query, std::string body) {
    Request request;
    request.method = method;
    request.path = path;
    request.query = std::move(query);
    request.body = std::move(body);
    std::future<Response> pending = test::routeOnLoop(agent(), request);
    if (!test::arrives(pending, 60s)) {
      ADD_FAILURE() << "no answer to " << path;
      return {};
    }
    return test::jsonAnswer(pending.get()).value_or(Answer{});
  }
  Answer get(const std::string& path, Query query = {}) { return ask("GET", path, std::move(query), ""); }
  Answer post(const std::string& path, const json& body) { return ask("POST", path, {}, body.dump()); }
  // Sends the body exactly as given, which lets a test post text that is not JSON or is empty.
  Answer postText(const std::string& path, const std::string& body) { return ask("POST", path, {}, body); }

  int64_t version() { return agent().version.load(); }
  // Reads the counter in a call run on the main loop, where the routes run, so the read cannot
  // overlap with a handler. agent() is called beforehand, which keeps the setting up out of that
  // call.
  int64_t mergeUndoSeq() {
    AgentState& state = agent();
    return test::onLoop(state.loop, [&] { return state.mergeUndoSeq(); });
  }
  // The keys come in the order in which the records are iterated, which the tests expect to be
  // ascending.
  std::vector<int64_t> undoKeys() {
    std::vector<int64_t> keys;
    AgentState& state = agent();
    test::onLoop(state.loop, [&] {
      for (const auto& entry : state.mergeUndos()) keys.push_back(entry.first);
    });
    return keys;
  }

  // Must stay declared before the state: members are constructed in order of declaration and
  // destroyed in reverse, so the loop exists before the state takes it and outlives it.
  test::LoopThread mainLoop;
  AgentState state{mainLoop.loop};
};

TEST_F(RoutesPeople, PeopleAnswersPersonObjectsWithTheirCountsAndCovers) {
  const int64_t local = photo("/local.jpg");
  // An item from a drive source, so that the counts and covers can tell it from the local photo.
  const int64_t remote = CatalogTestAccess::addItem(catalog(), "/drive.jpg", 5, std::nullopt, "r1", "gdrive:me");
  // The better face, 0.9, is on the drive item and the weaker one, 0.4, on the local one. The
  // overall cover and the drive cover are therefore the second face, while coverMac has to settle
  // for the first.
  const int64_t both = personWith("Ani", {{local, faceAlong(0), 0.4}, {remote, faceAlong(0), 0.9}});
  // Two faces on one item: the faces and items counts must differ, and with no local item there is
  // no coverMac.
  const int64_t driveOnly = personWith("", {{remote, faceAlong(1), 0.3}, {remote, faceAlong(1), 0.2}});
  const std::vector<int64_t> bothFaces = facesOf(both), driveFaces = facesOf(driveOnly);

  Answer answer = get("/people");
  ASSERT_EQ(answer.status, 200);
  EXPECT_THAT(keysOf(answer.body), ElementsAre("people"));
  ASSERT_EQ(answer.body["people"].size(), 2u);
  const json& ani = answer.body["people"][0];
  EXPECT_THAT(keysOf(ani), ElementsAre("id", "name", "faces", "items", "drive", "cover", "coverMac", "coverDrive"));
  // An ordered_json object compares as a sequence of pairs, so the expected keys have to be
  // written in the order of the answer.
  EXPECT_EQ(ani, (json{{"id", both},
                       {"name", "Ani"},
                       {"faces", 2},
                       {"items", 2},
                       {"drive", 1},
                       {"cover", bothFaces[1]},
                       {"coverMac", bothFaces[0]},
                       {"coverDrive", bothFaces[1]}}));
  const json& drive = answer.body["people"][1];
  EXPECT_EQ(drive["id"], driveOnly);
  EXPECT_EQ(drive["items"], 1);
  EXPECT_EQ(drive["cover"], driveFaces[0]);
  EXPECT_TRUE(drive["coverMac"].is_null());

  EXPECT_EQ(get("/people", {{"k", "1"}}).body["people"].size(), 1u);
  // A negative limit gives an empty list, not an error and not everybody.
  EXPECT_THAT(get("/people", {{"k", "-1"}}).body["people"], IsEmpty());
}

TEST_F(RoutesPeople, PersonFacesTakesEachItemsBestFaceCropsFirst) {
  const int64_t i1 = photo("/1.jpg"), i2 = photo("/2.jpg");
  // The first item has scores 0.9, 0.8 and 0.6, the second 0.7 and 0.5. One face for each item
  // leaves the first and the third of the list, f[0] and f[2].
  const int64_t p = personWith("", {{i1, faceAlong(0), 0.9},
                                    {i1, faceAlong(0), 0.8},
                                    {i2, faceAlong(0), 0.7},
                                    {i1, faceAlong(0), 0.6},
                                    {i2, faceAlong(0), 0.5}});
  const std::vector<int64_t> f = facesOf(p);  // in the order given
  // No crop exists yet, so the scores alone decide the order here.
  EXPECT_EQ(get("/person/faces", {{"i", std::to_string(p)}}).body, (json{{"faces", {f[0], f[2]}}}));

  // A face with a crop comes before a better one without; a face on an
  // offline item is left out unless its crop exists.
  test::NewItem offline;
  offline.path = "/off.jpg";
  offline.volume = "v2";
  const int64_t off1 = add(offline);
  offline.path = "/off2.jpg";
  const int64_t off2 = add(offline);
  const int64_t i3 = photo("/3.jpg");
  // The best score of all, but on an offline item and without a crop: it must be missing from
  // every answer below.
  catalog().people().addFace(off1, p, -1, {0, 0, 1, 1}, 0.95, faceAlong(0));
  // This face at 0.3 and the next at 0.1 get crops, so both come before f[0] at 0.9, and between
  // themselves they are ordered by score.
  const int64_t withCrop = catalog().people().addFace(off2, p, -1, {0, 0, 1, 1}, 0.3, faceAlong(0));
  const int64_t worse = catalog().people().addFace(i3, p, -1, {0, 0, 1, 1}, 0.1, faceAlong(0));
  test::writeFile(engine().people().faceCropPath(withCrop), "jpeg");
  test::writeFile(engine().people().faceCropPath(worse), "jpeg");

  struct Case {
    Query query;
    std::vector<int64_t> faces;
  };
  // The limit cuts the list after it is ordered, so k=3 drops only f[2]. Zero, negative limits
  // down to the smallest 64-bit integer, a missing id and an unknown id all give status 200 with
  // an empty list.
  const Case cases[] = {
      {{{"i", std::to_string(p)}}, {withCrop, worse, f[0], f[2]}},
      {{{"i", std::to_string(p)}, {"k", "3"}}, {withCrop, worse, f[0]}},
      {{{"i", std::to_string(p)}, {"k", "0"}}, {}},
      {{{"i", std::to_string(p)}, {"k", "-1"}}, {}},
      {{{"i", std::to_string(p)}, {"k", "-9223372036854775808"}}, {}},
      {{}, {}},
      {{{"i", "9999"}}, {}},
  };
  for (const Case& c : cases) {
    Answer answer = get("/person/faces", c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (json{{"faces", c.faces}})) << json(c.query).dump();
  }
}

TEST_F(RoutesPeople, PersonListsTheItemsShowingThePersonWithCounts) {
  const int64_t older = photo("/older.jpg", 100), newer = photo("/newer.jpg", 200);
  // The older item is added first, so the newest-first order checked below cannot come from the
  // order of insertion.
  const int64_t p = personWith("Ani", {{older}, {newer}});
  Answer answer = get("/person", {{"i", std::to_string(p)}});
  EXPECT_THAT(keysOf(answer.body), ElementsAre("results", "counts"));
  ASSERT_EQ(answer.body["results"].size(), 2u);
  EXPECT_EQ(answer.body["results"][0]["i"], newer);
  EXPECT_EQ(answer.body["results"][1]["i"], older);
  EXPECT_EQ(answer.body["counts"]["photo"], 2);
  EXPECT_EQ(get("/person", {{"i", std::to_string(p)}, {"k", "1"}}).body["results"].size(), 1u);
  // Without an id the answer holds empty results and no counts key at all.
  EXPECT_EQ(get("/person").body, (json{{"results", json::array()}}));
}

TEST_F(RoutesPeople, SuggestionsAreHiddenAfterADismissalUntilANewFace) {
  const int64_t i1 = photo("/1.jpg"), i2 = photo("/2.jpg");
  const int64_t ani = personWith("Ani", {{i1, faceAlong(0), 0.9}, {i2, faceAlong(0), 0.5}});
  // Made to have a similarity of 0.7 to Ani's faces, which is the value checked in the pair below.
  const int64_t anon = personWith("", {{i1, faceAlong(0, 0.7)}});

  Answer answer = get("/people/suggest");
  ASSERT_EQ(answer.status, 200);
  EXPECT_THAT(keysOf(answer.body), ElementsAre("pairs"));
  ASSERT_EQ(answer.body["pairs"].size(), 1u);
  const json& pair = answer.body["pairs"][0];
  EXPECT_THAT(keysOf(pair), ElementsAre("a", "b", "sim"));
  EXPECT_EQ(pair["a"], (json{{"id", ani}, {"name", "Ani"}, {"items", 2}, {"faces", 2}, {"cover", facesOf(ani)[0]}}));
  EXPECT_EQ(pair["b"]["id"], anon);
  // The similarity as the 32-bit float it is, in its shortest form.
  const float sim = pair["sim"].get<float>();
  EXPECT_NEAR(sim, 0.7, 1e-5);
  // Compared as text, because the number's printed form is what matters: a float 0.7 merely
  // widened to double would print as 0.699999988079071.
  EXPECT_EQ(pair["sim"].dump(), json(shortestDouble(sim)).dump());

  EXPECT_EQ(post("/people/suggest/dismiss", json::object()).body, (json{{"ok", true}}));
  // A dismissal stores the highest face ID of that moment, and suggestions stay hidden until a
  // face with a higher one exists.
  const int64_t seen = catalog().people().maxFaceID();
  EXPECT_EQ(readSettings(dir / "data" / "settings.json")["suggestSeenFace"], seen);
  EXPECT_EQ(get("/people/suggest").body, (json{{"pairs", json::array()}, {"dismissed", true}}));

  personWith("", {{i2, faceAlong(5)}});  // a face found later
  answer = get("/people/suggest");
  EXPECT_THAT(keysOf(answer.body), ElementsAre("pairs"));
  // The new face points along another axis and resembles nobody, so it only ends the dismissal:
  // the one pair is again Ani and the unnamed person.
  EXPECT_EQ(answer.body["pairs"].size(), 1u);
  EXPECT_EQ(get("/people/suggest", {{"k", "0"}}).body["pairs"], json::array());
}

TEST_F(RoutesPeople, NotSameNeedsTwoIntegersAndReportsAFailure) {
  const int64_t i1 = photo("/1.jpg");
  const int64_t ani = personWith("", {{i1, faceAlong(0)}, {i1, faceAlong(0)}});
  const int64_t budi = personWith("", {{i1, faceAlong(0, 0.9)}});
  // A string, a missing key, a fraction, an array and an empty body all get the same refusal.
  for (const char* body : {R"({"a": "1", "b": 2})", R"({"a": 1})", R"({"a": 1.5, "b": 2})", "[1, 2]", ""}) {
    Answer answer = postText("/people/notsame", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, (json{{"error", "a, b?"}})) << body;
  }
  {
    Refusal refusal(catalog(), SQLITE_INSERT, "people_not_same");
    Answer answer = post("/people/notsame", {{"a", budi}, {"b", ani}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(answer.body["error"].get<std::string>(), ::testing::StartsWith("sqlite(\"prepare: "));
  }
  // The pair is still suggested, so the failed request stored nothing. Once the next one succeeds,
  // the pair is gone.
  EXPECT_EQ(get("/people/suggest").body["pairs"].size(), 1u);
  EXPECT_EQ(post("/people/notsame", {{"a", budi}, {"b", ani}}).body, (json{{"ok", true}}));
  EXPECT_EQ(get("/people/suggest").body["pairs"], json::array());
  // Marking two people as not the same leaves the version alone, unlike the changes made through
  // /person.
  EXPECT_EQ(version(), 0);
}

// People 5 ("Lama"), 9 ("ani") and 7 (unnamed) with faces of their own.
class PersonChanges : public RoutesPeople {
 protected:
  // Each person's faces lie along an axis of their own. The members hold the IDs that personWith
  // returned, so requests should be built from them and not from literal numbers.
  void SetUp() override {
    item = photo("/1.jpg");
    five = personWith("Lama", {{item, faceAlong(0)}, {item, faceAlong(0)}});
    nine = personWith("ani", {{item, faceAlong(1)}});
    seven = personWith("", {{item, faceAlong(2)}});
    fiveFaces = facesOf(five);
  }
  int64_t item = 0, five = 0, nine = 0, seven = 0;
  std::vector<int64_t> fiveFaces;
};

TEST_F(PersonChanges, ATakenNameIsRefusedAndChangesNothing) {
  // Both spellings match the stored "ani": surrounding blanks, letter case and accents do not make
  // a name different. The answer gives the holder's name as stored, not as sent.
  for (const char* name : {"  Ani\n", "Aní"}) {
    Answer answer = post("/person", {{"id", five}, {"name", name}});
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, (json{{"error", "taken"}, {"takenBy", nine}, {"name", "ani"}}));
  }
  // With a merge asked too: no merge, no key used.
  EXPECT_EQ(post("/person", {{"id", five}, {"name", "ANI"}, {"mergeInto", seven}}).status, 409);
  EXPECT_EQ(facesOf(five), fiveFaces);
  EXPECT_EQ(nameOf(five), "Lama");
  EXPECT_EQ(version(), 0);
  // The name is checked before a merge takes its key, so the counter has not moved.
  EXPECT_EQ(mergeUndoSeq(), 0);

  // A person's own name in another case is not taken. It is stored trimmed, and undo is null
  // because nothing was merged.
  EXPECT_EQ(post("/person", {{"id", five}, {"name", "lama "}}).body, (json{{"ok", true}, {"undo", nullptr}}));
  EXPECT_EQ(nameOf(five), "lama");
  EXPECT_EQ(post("/person", {{"id", five}}).body, (json{{"ok", true}, {"undo", nullptr}}));
  // The rename and the request with only an ID each raised the version by one, though the second
  // changed nothing; the refused requests did not.
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(post("/person", {{"id", five}, {"name", " \n"}}).status, 200);
  // A blank name clears the name. The unnamed seventh person does not make the empty name count as
  // taken.
  EXPECT_EQ(nameOf(five), "");
}

TEST_F(PersonChanges, RequestsThatCannotBeDoneAreRefusedBeforeAnyChange) {
  // Forgotten first, so that its ID names nobody in the cases below. The version is read
  // afterwards to leave this change out of the comparison.
  EXPECT_EQ(post("/person", {{"id", nine}, {"forget", true}}).status, 200);
  const int64_t before = version();
  struct Case {
    std::string body;
    int status;
    json answer;
    int64_t keysUsed;  // by the requests so far: each merge asked for uses one
  };
  // The key counter runs on across the cases, so their order matters. A bad ID is refused before a
  // key is taken, whereas a merge into oneself, into a forgotten person or from one takes a key
  // and is then refused.
  const Case cases[] = {
      {"{}", 400, {{"error", "id?"}}, 0},
      {R"({"id": "5", "name": "Baru", "mergeInto": 7})", 400, {{"error", "id?"}}, 0},
      {"not json", 400, {{"error", "id?"}}, 0},
      {json{{"id", five}, {"name", "Baru"}, {"mergeInto", five}}.dump(), 400, {{"error", "mergeInto?"}}, 1},
      {json{{"id", five}, {"name", "Baru"}, {"mergeInto", nine}}.dump(), 404, {{"error", "not found"}}, 2},
      {json{{"id", nine}, {"mergeInto", five}}.dump(), 404, {{"error", "not found"}}, 3},
  };
  for (const Case& c : cases) {
    Answer answer = postText("/person", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
    EXPECT_EQ(mergeUndoSeq(), c.keysUsed) << c.body;
  }
  EXPECT_EQ(facesOf(five), fiveFaces);
  // Several refused requests also asked for the name "Baru", so the merge must be checked before
  // the rename is made.
  EXPECT_EQ(nameOf(five), "Lama");
  EXPECT_EQ(orphanFaces(), 0);
  EXPECT_EQ(version(), before);
  EXPECT_THAT(undoKeys(), IsEmpty());
  // The first merge that is done gets the key after the refused ones.
  EXPECT_EQ(post("/person", {{"id", five}, {"mergeInto", seven}}).body, (json{{"ok", true}, {"undo", 4}}));
}

TEST_F(PersonChanges, AMergeIsUndoneOnceUnderANewID) {
  const int64_t rows = peopleRows();
  EXPECT_EQ(post("/person", {{"id", five}, {"mergeInto", seven}}).body, (json{{"ok", true}, {"undo", 1}}));
  EXPECT_EQ(nameOf(five), "<no row>");
  // The two faces of the merged person join the one that was there.
  EXPECT_EQ(facesOf(seven).size(), 3u);
  EXPECT_EQ(version(), 1);

  Answer answer = post("/person/undo", {{"undo", 1}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_THAT(keysOf(answer.body), ElementsAre("ok", "id"));
  const int64_t back = answer.body["id"].get<int64_t>();
  // The undo makes a new person row, so a client must use the ID from the answer. The face IDs
  // stay the same, as the comparison with fiveFaces shows.
  EXPECT_NE(back, five);
  EXPECT_EQ(nameOf(back), "Lama");
  EXPECT_EQ(facesOf(back), fiveFaces);
  EXPECT_EQ(facesOf(seven).size(), 1u);
  EXPECT_EQ(peopleRows(), rows);
  EXPECT_EQ(version(), 2);

  // In turn: a key already undone, a key not given out yet, a key sent as a string, and no key.
  for (const std::string& body :
       {json{{"undo", 1}}.dump(), json{{"undo", 2}}.dump(), std::string(R"({"undo": "1"})"), std::string("{}")}) {
    answer = postText("/person/undo", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, (json{{"error", "undo?"}})) << body;
  }
  EXPECT_EQ(version(), 2);
}

TEST_F(PersonChanges, UndoOfAMergeIntoAForgottenPersonMakesNobody) {
  EXPECT_EQ(post("/person", {{"id", five}, {"mergeInto", seven}}).body["undo"], 1);
  EXPECT_EQ(post("/person", {{"id", seven}, {"forget", true}}).status, 200);
  const int64_t rows = peopleRows();
  const int64_t before = version();
  // The merged faces went with the person forgotten, so there is nothing to give back. The request
  // is refused, no person is made, and no record is left afterwards.
  EXPECT_EQ(post("/person/undo", {{"undo", 1}}).body, (json{{"error", "undo?"}}));
  EXPECT_EQ(peopleRows(), rows);
  EXPECT_THAT(undoKeys(), IsEmpty());
  EXPECT_EQ(version(), before);
}

TEST_F(PersonChanges, AtMostFiftyUndoRecordsAreKept) {
  for (int i = 0; i < 51; ++i) {
    // The axes run from 3 to 52, clear of the three used in SetUp; the last round, i = 50, wraps
    // back to 3.
    const int64_t source = personWith("", {{item, faceAlong(3 + i % 50)}});
    ASSERT_EQ(post("/person", {{"id", source}, {"mergeInto", seven}}).body["undo"], i + 1);
  }
  std::vector<int64_t> expected;
  // Keys 1 to 51 were given out, and the fifty-first merge pushed out the oldest record, leaving 2
  // to 51.
  for (int64_t key = 2; key <= 51; ++key) expected.push_back(key);
  EXPECT_EQ(undoKeys(), expected);
  EXPECT_EQ(post("/person/undo", {{"undo", 1}}).status, 400);
  EXPECT_EQ(post("/person/undo", {{"undo", 51}}).status, 200);
}

TEST_F(PersonChanges, AStepThatFailsKeepsWhatWasDoneAndSaysSo) {
  {
    // The merge fails: the rename before it stays, the key is used up.
    Refusal refusal(catalog(), SQLITE_DELETE, "people");
    Answer answer = post("/person", {{"id", five}, {"name", "Baru"}, {"mergeInto", seven}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(keysOf(answer.body), ElementsAre("error"));
    EXPECT_THAT(answer.body["error"].get<std::string>(), ::testing::StartsWith("sqlite(\"prepare: "));
  }
  EXPECT_EQ(nameOf(five), "Baru");
  EXPECT_EQ(facesOf(five), fiveFaces);
  // The rename alone raised the version, even though the request as a whole answered 500.
  EXPECT_EQ(version(), 1);
  EXPECT_THAT(undoKeys(), IsEmpty());
  {
    // The forget fails after the merge: the answer gives the merge's key.
    Refusal refusal(catalog(), SQLITE_DELETE, "faces");
    // Merging gets by without deleting faces and forgetting does not, so this refusal stops only
    // the last step. The key is 2 because the failed merge above used up 1.
    Answer answer = post("/person", {{"id", five}, {"mergeInto", seven}, {"forget", true}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(keysOf(answer.body), ElementsAre("error", "undo"));
    EXPECT_EQ(answer.body["undo"], 2);
  }
  // The completed merge counts as one change, and the failed forget adds nothing.
  EXPECT_EQ(version(), 2);
  EXPECT_THAT(undoKeys(), ElementsAre(2));
  {
    // An undo that fails keeps its record.
    Refusal refusal(catalog(), SQLITE_INSERT, "people");
    // Undoing has to insert a row for the returning person, which is refused here. The record
    // survives, so the same key works once the refusal is gone.
    EXPECT_EQ(post("/person/undo", {{"undo", 2}}).status, 500);
  }
  EXPECT_THAT(undoKeys(), ElementsAre(2));
  EXPECT_EQ(version(), 2);
  Answer answer = post("/person/undo", {{"undo", 2}});
  ASSERT_EQ(answer.status, 200);
  // The name comes back as it was when the merge was made, "Baru" from the earlier rename and not
  // "Lama".
  EXPECT_EQ(nameOf(answer.body["id"].get<int64_t>()), "Baru");
  EXPECT_THAT(facesOf(answer.body["id"].get<int64_t>()), UnorderedElementsAreArray(fiveFaces));
}

}  // namespace
}  // namespace quorvin
