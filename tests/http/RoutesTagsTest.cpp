// The tag, collection and saved-search routes through the router, on a real
// engine with the generated models and a real catalog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/TrashStore.h"
#include "support/RouteFixture.h"

namespace quorvin {
namespace {

using json = nlohmann::ordered_json;
using test::axisEmbedding;
using test::idsOf;
using test::NewItem;
using test::repeated;
using test::RouteAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using A = CatalogTestAccess;

// Sends JSON bodies to the tag, collection and saved-search routes and checks both the answer and
// what the catalog then holds, partly through the listing routes and partly by reading the tables.
// Photos and videos are added first, since tags and collections refer to items by id. Accepted tag
// requests raise state.version by one, even when no row changes, while refused or failed ones and
// all collection requests leave it alone. Some tests write rows directly or make a table refuse
// writes, to reach sizes, ages and failures that the routes would not give by themselves.
class RoutesTags : public test::RouteFixture {
 protected:
  int64_t photo(const std::string& path, double mtime = 1'700'000'000) {
    return add({.path = path, .frames = {axisEmbedding(0)}, .mtime = mtime});
  }
  int64_t video(const std::string& path, double mtime) {
    return add({.path = path, .kind = Catalog::Kind::video, .frames = {axisEmbedding(1)}, .mtime = mtime});
  }
  // Every stored (tag, item) row, the tag byte for byte, by tag then item.
  std::vector<std::pair<std::string, int64_t>> tagRows() {
    // COLLATE BINARY makes the order depend on bytes alone, whatever collation the column has, so
    // expected rows can be written in a fixed order.
    return A::query(catalog(), "SELECT tag, item_id FROM item_tags ORDER BY tag COLLATE BINARY, item_id", {},
                    [](const A::Row& r) { return std::make_pair(r.text(0), r.integer(1)); });
  }
  RouteAnswer tags(const json& body) { return post("/tags", body); }
  RouteAnswer collections(const json& body) { return post("/collections", body); }
  json collectionNamed(const std::string& name) {
    const json listed = get("/collections").body;
    for (const auto& c : listed["collections"]) {
      if (c["name"] == name) return c;
    }
    // A missing name fails the test but does not end it; the null returned here then goes into the
    // caller's comparison.
    ADD_FAILURE() << "no collection " << name;
    return nullptr;
  }
  std::vector<int64_t> members(int64_t collection) {
    // The ids come in the order of the listing, so callers that care only about membership compare
    // them unordered.
    return idsOf(get("/collection", {{"i", std::to_string(collection)}}).body["results"]);
  }
  // ordered_json compares members in their order, so a check against this also rules out
  // additional members.
  const json ok = {{"ok", true}};
};

TEST_F(RoutesTags, AddedTagsAreTrimmedAndCutToSixtyWholeCharacters) {
  const int64_t a = photo("/a.jpg");
  const std::string seventy = repeated("abcdefghij", 7);
  const std::string sixty = seventy.substr(0, 60);
  ASSERT_EQ(tags({{"act", "add"}, {"tag", seventy}, {"items", {a}}}).body, ok);
  EXPECT_THAT(tagRows(), ElementsAre(std::make_pair(sixty, a)));
  // The one accepted add has raised the version from 0 to 1; the two removals below bring it to 3,
  // although the first of them matches no row.
  EXPECT_EQ(state.version, 1);

  // Removing by the text as sent does not name the stored tag; by its first 60 characters it does.
  tags({{"act", "remove"}, {"tag", seventy}});
  EXPECT_THAT(tagRows(), ElementsAre(std::make_pair(sixty, a)));
  tags({{"act", "remove"}, {"tag", sixty}});
  EXPECT_THAT(tagRows(), IsEmpty());
  EXPECT_EQ(state.version, 3);

  // With 59 characters in front there is room for exactly one more, so whatever follows shows what
  // the cut takes as one character.
  const std::string fiftyNine = seventy.substr(0, 59);
  // Three emoji joined by two zero-width joiners: five code points in 18 bytes, but a single
  // character to the reader. A cut by bytes or code points would split it.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string acute = "\xCC\x81";  // combining, part of the character before it
  const std::string nbsp = "\xC2\xA0", lineSeparator = "\xE2\x80\xA8";
  struct Case {
    const char* label;
    std::string sent;
    std::string stored;
  };
  // In the first two cases the 60th character takes several code points and is stored whole, while
  // "tail" is lost. In the third the 60th character is the space, so the text is trimmed again
  // after the cut and 59 characters remain.
  for (const Case& c : std::vector<Case>{
           {"an emoji sequence across the cut", fiftyNine + family + "tail", fiftyNine + family},
           {"a combining mark at the cut", fiftyNine + "e" + acute + "tail", fiftyNine + "e" + acute},
           {"a cut that ends in a space", fiftyNine + " more", fiftyNine},
           {"white space of any kind around it", nbsp + "\n\tbeach" + lineSeparator + "\r\n", "beach"},
       }) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(tags({{"act", "add"}, {"tag", c.sent}, {"items", {a}}}).body, ok);
    EXPECT_THAT(tagRows(), ElementsAre(std::make_pair(c.stored, a)));
    // What the page lists can be removed again.
    EXPECT_EQ(get("/tags").body["tags"][0]["tag"], c.stored);
    // Sent with white space around it, which removal trims as adding does. This also empties the
    // table for the next case.
    tags({{"act", "remove"}, {"tag", " " + c.stored + "\n"}, {"items", {a}}});
    EXPECT_THAT(tagRows(), IsEmpty());
  }

  // Renaming cuts and trims the new name the same way and merges into an existing tag.
  const int64_t b = photo("/b.jpg");
  tags({{"act", "add"}, {"tag", "trip"}, {"items", {a}}});
  tags({{"act", "add"}, {"tag", fiftyNine}, {"items", {b}}});
  // The new name is cut to 59 characters and a space, then trimmed to the 59 that b already
  // carries. The tag "trip" is gone afterwards and both items share the one name.
  ASSERT_EQ(tags({{"act", "rename"}, {"tag", "\ttrip "}, {"to", fiftyNine + " and more"}}).body, ok);
  EXPECT_THAT(tagRows(), ElementsAre(std::make_pair(fiftyNine, a), std::make_pair(fiftyNine, b)));
}

TEST_F(RoutesTags, RemoveTakesAllItemsOnlyWithoutAList) {
  const int64_t a = photo("/a.jpg"), b = photo("/b.jpg"), c = photo("/c.jpg");
  // Puts back all three rows before a case, since the cases remove different ones. The DELETE goes
  // straight to the table so that the set-up does not depend on the route under test.
  auto tagEverything = [&] {
    A::run(catalog(), "DELETE FROM item_tags");
    tags({{"act", "add"}, {"tag", "sea"}, {"items", {a, b, c}}});
  };
  struct Case {
    const char* label;
    json body;
    int status;
    std::vector<int64_t> left;
  };
  // Only a body without "items" means all items. An empty list removes nothing and still succeeds,
  // an unknown id such as 9999 is passed over, and anything that is not a list of ids, null
  // included, is refused; reading it as a missing list would wipe the tag.
  for (const Case& k : std::vector<Case>{
           {"no list", {{"act", "remove"}, {"tag", "sea"}}, 200, {}},
           {"an empty list", {{"act", "remove"}, {"tag", "sea"}, {"items", json::array()}}, 200, {a, b, c}},
           {"some items", {{"act", "remove"}, {"tag", "sea"}, {"items", {a, c, 9999}}}, 200, {b}},
           {"a malformed list", {{"act", "remove"}, {"tag", "sea"}, {"items", {a, "x"}}}, 400, {a, b, c}},
           {"not a list", {{"act", "remove"}, {"tag", "sea"}, {"items", "all"}}, 400, {a, b, c}},
           {"null", {{"act", "remove"}, {"tag", "sea"}, {"items", nullptr}}, 400, {a, b, c}},
       }) {
    SCOPED_TRACE(k.label);
    tagEverything();
    // Read after tagEverything, whose own add raises the version as well.
    const int64_t version = state.version;
    RouteAnswer answer = tags(k.body);
    EXPECT_EQ(answer.status, k.status);
    EXPECT_EQ(answer.body, k.status == 200 ? ok : json({{"error", "items?"}}));
    // The empty list also counts as a change: the version follows the accepted request, not the
    // number of rows removed.
    EXPECT_EQ(state.version, version + (k.status == 200 ? 1 : 0));
    std::vector<int64_t> left;
    for (const auto& row : tagRows()) left.push_back(row.second);
    EXPECT_EQ(left, k.left);
  }
}

TEST_F(RoutesTags, AddSkipsItemsTheCatalogLacks) {
  const int64_t a = photo("/a.jpg"), b = photo("/b.jpg");
  // b + 100 is an id without an item; it is left out, and b, which stands after it in the list, is
  // still tagged.
  ASSERT_EQ(tags({{"act", "add"}, {"tag", "beach"}, {"items", {a, b + 100, b}}}).body, ok);
  EXPECT_THAT(tagRows(), ElementsAre(std::make_pair("beach", a), std::make_pair("beach", b)));
  // A malformed list adds nothing.
  ASSERT_EQ(tags({{"act", "add"}, {"tag", "sky"}, {"items", {a, 1.5}}}).body, ok);
  EXPECT_EQ(tagRows().size(), 2u);
}

TEST_F(RoutesTags, BadTagRequestsChangeNothing) {
  const int64_t a = photo("/a.jpg");
  tags({{"act", "add"}, {"tag", "sea"}, {"items", {a}}});
  const int64_t version = state.version;
  struct Case {
    std::string body;
    std::string error;
  };
  // The act and the tag are looked at first, so a missing or blank one gives "act, tag?" whatever
  // else is wrong. After that an unknown act gives "act?" and a rename without a usable new name
  // gives "to?". Acts are matched with their case, so "Add" is unknown.
  for (const Case& k : std::vector<Case>{
           {R"({"act": "add", "tag": "   ", "items": [1]})", "act, tag?"},
           {R"({"act": "add", "tag": "\n\u00a0\u3000"})", "act, tag?"},
           {R"({"tag": "sea"})", "act, tag?"},
           {R"({"act": "add", "tag": 5})", "act, tag?"},
           {"not json", "act, tag?"},
           {R"(["add", "sea"])", "act, tag?"},
           {R"({"act": "rename", "tag": "sea"})", "to?"},
           {R"({"act": "rename", "tag": "sea", "to": " \t"})", "to?"},
           {R"({"act": "delete", "tag": "sea"})", "act?"},
           {R"({"act": "Add", "tag": "sea"})", "act?"},
       }) {
    SCOPED_TRACE(k.body);
    RouteAnswer answer = ask("POST", "/tags", k.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, json({{"error", k.error}}));
  }
  EXPECT_EQ(state.version, version);
  EXPECT_THAT(tagRows(), ElementsAre(std::make_pair("sea", a)));
}

TEST_F(RoutesTags, AFailingTagChangeIsAnErrorAndNoChange) {
  const int64_t a = photo("/a.jpg"), b = photo("/b.jpg");
  tags({{"act", "add"}, {"tag", "sea"}, {"items", {a}}});
  const int64_t version = state.version;
  // Only rows for b are refused, so the add of "sky" to a and b could succeed for a. The check of
  // the rows at the end shows that no such half is left behind.
  refuse("INSERT", "item_tags", "new.item_id = " + std::to_string(b));
  // This one stops the remove and also the rename: the tag is on a alone, which the refusal of
  // inserts does not cover.
  refuse("DELETE", "item_tags");
  for (const json& body :
       {json{{"act", "add"}, {"tag", "sky"}, {"items", {a, b}}}, json{{"act", "remove"}, {"tag", "sea"}},
        json{{"act", "rename"}, {"tag", "sea"}, {"to", "x"}}}) {
    SCOPED_TRACE(body.dump());
    RouteAnswer answer = tags(body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, json({{"error", "sqlite(\"step: refused by test\")"}}));
  }
  EXPECT_EQ(state.version, version);
  EXPECT_THAT(tagRows(), ElementsAre(std::make_pair("sea", a)));
}

TEST_F(RoutesTags, TagListingsAreFilteredBeforeTheyAreCut) {
  // The two videos are the oldest items. Newest first and cut at 500, a listing would lose them if
  // the kind were applied only after the cut.
  const int64_t older = video("/v1.mp4", 1000), old = video("/v2.mp4", 1001);
  // Newer than everything else and tagged too, so it would come first if items that are gone were
  // not left out.
  const int64_t gone = add({.path = "/g.jpg", .frames = {axisEmbedding(0)}, .mtime = 5000, .gone = true});
  // 600 photos, all newer than the videos.
  std::vector<test::ItemFields> bulk;
  for (int i = 1; i <= 600; ++i) {
    bulk.push_back({.volume = "v1", .path = "/bulk" + std::to_string(i) + ".jpg", .mtime = 2000.0 + i, .size = 10});
  }
  test::addItemRows(catalog(), bulk);
  // Tags all 603 items, the gone one included, without going through the route.
  A::run(catalog(), "INSERT INTO item_tags(item_id, tag) SELECT id, 'trip' FROM items");

  json videos = get("/tag", {{"t", "trip"}, {"kind", "video"}}).body;
  EXPECT_EQ(idsOf(videos["results"]), (std::vector<int64_t>{old, older}));
  // The counts disregard the kind asked for: 600 photos are reported beside the 2 videos, and the
  // gone item appears under trash only.
  EXPECT_EQ(videos["counts"], json({{"photo", 600}, {"video", 2}, {"all", 602}, {"other", 0}, {"trash", 1}}));
  EXPECT_EQ(videos["results"][0]["tags"], json::array({"trip"}));

  struct Case {
    test::RouteFixture::Query query;
    size_t listed;
  };
  // Without a usable "k" the limit is 500, so cases about other filters pass 700 to see all 602.
  // Zero and negative limits list nothing. The tag is matched without regard to case. From 2500
  // on, the limit itself included, there are the photos 500 to 600, which is 101.
  for (const Case& c : std::vector<Case>{
           {{{"t", "trip"}}, 500},
           {{{"t", "trip"}, {"k", "700"}}, 602},
           {{{"t", "trip"}, {"k", "3"}}, 3},
           {{{"t", "trip"}, {"k", "0"}}, 0},
           {{{"t", "trip"}, {"k", "-4"}}, 0},
           {{{"t", "trip"}, {"k", "many"}}, 500},
           {{{"t", "TRIP"}, {"k", "700"}}, 602},
           {{{"t", "trip"}, {"kind", "photos"}, {"k", "700"}}, 602},  // not a kind: no filter
           {{{"t", "trip"}, {"from", "2500"}, {"k", "700"}}, 101},
           {{{"t", "trip"}, {"vol", "v2"}}, 0},
           {{{"t", "nope"}}, 0},
       }) {
    SCOPED_TRACE(json(c.query).dump());
    RouteAnswer answer = get("/tag", c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["results"].size(), c.listed);
    EXPECT_TRUE(answer.body.contains("counts"));
  }
  json newest = get("/tag", {{"t", "trip"}, {"k", "1"}}).body["results"];
  // Photo 600 has mtime 2600, the highest among the live items; the gone item has 5000.
  EXPECT_EQ(newest[0]["name"], "bulk600.jpg");
  EXPECT_NE(newest[0]["i"], gone);
  // Without a tag the answer is an empty list and has no "counts", unlike the answer for an
  // unknown tag.
  for (const auto& query : {test::RouteFixture::Query{}, test::RouteFixture::Query{{"t", ""}}}) {
    EXPECT_EQ(get("/tag", query).body, json({{"results", json::array()}}));
  }
}

TEST_F(RoutesTags, TagsAreCountedOverLiveItems) {
  const int64_t a = photo("/a.jpg"), b = photo("/b.jpg"), c = photo("/c.jpg");
  tags({{"act", "add"}, {"tag", "sea"}, {"items", {a, b, c}}});
  tags({{"act", "add"}, {"tag", "Zoo"}, {"items", {a}}});
  tags({{"act", "add"}, {"tag", "alpha"}, {"items", {b}}});
  tags({{"act", "add"}, {"tag", "gone"}, {"items", {c}}});
  catalog().trash().markTrashed({c});
  // Highest count first, then by name without regard to case: by bytes "Zoo" would stand before
  // "alpha". The trashed c lowers "sea" from 3 to 2 and takes "gone", which only it carried, off
  // the list.
  EXPECT_EQ(get("/tags").body.dump(),
            R"({"tags":[{"tag":"sea","count":2},{"tag":"alpha","count":1},{"tag":"Zoo","count":1}]})");
  // With the table missing, both listings answer with empty lists instead of an error.
  A::exec(catalog(), "DROP TABLE item_tags");
  EXPECT_EQ(get("/tags").body, json({{"tags", json::array()}}));
  EXPECT_EQ(get("/tag", {{"t", "sea"}}).body["results"], json::array());
}

TEST_F(RoutesTags, CollectionsAreCreatedWithTheirItemsAndListedWithSavedSearches) {
  const int64_t a = photo("/a.jpg", 1), b = photo("/b.jpg", 2);
  // The name is stored trimmed, and b + 50, which is no item, is left out of the new collection.
  RouteAnswer trips = collections({{"act", "create"}, {"name", " Trips\n"}, {"items", {a, b + 50, b}}});
  ASSERT_EQ(trips.status, 200);
  ASSERT_EQ(test::keysOf(trips.body), (std::vector<std::string>{"ok", "id"}));
  const int64_t tripsID = trips.body["id"].get<int64_t>();
  EXPECT_THAT(members(tripsID), ::testing::UnorderedElementsAre(a, b));

  // Names clash without regard to case, so "trips" is refused beside "Trips".
  RouteAnswer taken = collections({{"act", "create"}, {"name", "trips"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, json({{"error", "taken"}}));
  const int64_t bali = collections({{"act", "create"}, {"name", "Bali"}, {"parent", tripsID}}).body["id"];
  // Saved without filters, which the listing gives back as "{}". The next search keeps the spaces
  // around its text: unlike names and tags, it is not trimmed.
  collections({{"act", "save-search"}, {"q", "pantai"}});
  collections({{"act", "save-search"}, {"q", " sunset "}, {"filters", R"({"kind":"video"})"}});

  json listed = get("/collections").body;
  EXPECT_EQ(test::keysOf(listed), (std::vector<std::string>{"collections", "searches"}));
  EXPECT_EQ(test::keysOf(listed["collections"][0]),
            (std::vector<std::string>{"id", "name", "count", "cover", "parent", "sort"}));
  // By sort, then by name: the first child of Trips comes before it.
  const json cover = listed["collections"][1]["cover"];
  // Either member may be the cover, so the value found is checked here and then reused in the
  // comparison below.
  EXPECT_TRUE(cover == a || cover == b) << cover;
  // Both have sort 1.0, because Bali is the first under Trips and Trips the first at the top
  // level; the name then decides. Bali has no items and therefore a null cover.
  EXPECT_EQ(
      listed["collections"],
      json::array(
          {{{"id", bali}, {"name", "Bali"}, {"count", 0}, {"cover", nullptr}, {"parent", tripsID}, {"sort", 1.0}},
           {{"id", tripsID}, {"name", "Trips"}, {"count", 2}, {"cover", cover}, {"parent", nullptr}, {"sort", 1.0}}}));
  ASSERT_EQ(listed["searches"].size(), 2u);
  EXPECT_EQ(test::keysOf(listed["searches"][0]), (std::vector<std::string>{"id", "q", "filters"}));
  std::vector<std::pair<std::string, std::string>> searches;
  for (const auto& s : listed["searches"]) searches.emplace_back(s["q"], s["filters"]);
  EXPECT_THAT(searches, ::testing::UnorderedElementsAre(std::make_pair("pantai", "{}"),
                                                        std::make_pair(" sunset ", R"({"kind":"video"})")));

  // Collection changes are not catalog changes.
  EXPECT_EQ(state.version, 0);
}

TEST_F(RoutesTags, CollectionListingsAreFilteredBeforeTheyAreCut) {
  const int64_t v = video("/v.mp4", 10);
  std::vector<int64_t> photos;
  for (int i = 0; i < 3; ++i) photos.push_back(photo("/p" + std::to_string(i) + ".jpg", 100 + i));
  const int64_t k = collections({{"act", "create"}, {"name", "K"}, {"items", {v}}}).body["id"];
  collections({{"act", "add"}, {"id", k}, {"items", photos}});
  // Makes the video the earliest addition. It is the oldest file too, so with k=1 it is listed
  // only if the kind is applied before the cut.
  A::run(catalog(), "UPDATE collection_items SET added_at = 1 WHERE item_id = ?", {v});
  EXPECT_EQ(idsOf(get("/collection", {{"i", std::to_string(k)}, {"k", "1"}, {"kind", "video"}}).body["results"]),
            (std::vector<int64_t>{v}));
  EXPECT_EQ(get("/collection", {{"i", std::to_string(k)}}).body["results"].size(), 4u);
  EXPECT_EQ(get("/collection", {{"i", std::to_string(k)}, {"k", "2"}}).body["results"].size(), 2u);
  // A collection that does not exist lists as empty; only a missing or non-numeric "i" below is an
  // error.
  EXPECT_EQ(get("/collection", {{"i", std::to_string(k + 7)}}).body["results"], json::array());

  for (const auto& query : {test::RouteFixture::Query{}, test::RouteFixture::Query{{"i", "x"}}}) {
    RouteAnswer answer = get("/collection", query);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, json({{"error", "i?"}}));
  }
}

TEST_F(RoutesTags, CollectionMovesRenamesAndMissingCollections) {
  const int64_t top = collections({{"act", "create"}, {"name", "Top"}}).body["id"];
  const int64_t child = collections({{"act", "create"}, {"name", "Child"}, {"parent", top}}).body["id"];
  const int64_t grandchild = collections({{"act", "create"}, {"name", "Grandchild"}, {"parent", child}}).body["id"];
  // Far enough above the last id that the collections created later in this test do not take it.
  const int64_t missing = grandchild + 100;
  const int64_t a = photo("/a.jpg");
  struct Case {
    const char* label;
    json body;
    int status;
    json answer;
  };
  // The tree is Top, Child, Grandchild from the root down, and it stays so through all cases: they
  // are refused, fail or name a collection that has no row. That is why they can share it, and why
  // the checks after the loop still expect three collections and the old parents.
  for (const Case& c : std::vector<Case>{
           {"move under its grandchild",
            {{"act", "move"}, {"id", top}, {"parent", grandchild}},
            409,
            {{"error", "loop"}}},
           {"move under itself", {{"act", "move"}, {"id", top}, {"parent", top}}, 409, {{"error", "loop"}}},
           {"rename to a taken name", {{"act", "rename"}, {"id", child}, {"name", "TOP"}}, 409, {{"error", "taken"}}},
           {"rename a missing collection", {{"act", "rename"}, {"id", missing}, {"name", "New"}}, 200, ok},
           {"move a missing collection", {{"act", "move"}, {"id", missing}}, 200, ok},
           {"move a missing collection under a missing one",
            {{"act", "move"}, {"id", missing}, {"parent", missing + 1}},
            200,
            ok},
           {"add nothing to a missing collection", {{"act", "add"}, {"id", missing}}, 200, ok},
           {"add to a missing collection",
            {{"act", "add"}, {"id", missing}, {"items", {a}}},
            500,
            {{"error", "sqlite(\"step: FOREIGN KEY constraint failed\")"}}},
           {"rename without an id", {{"act", "rename"}, {"name", "New"}}, 400, {{"error", "id, name?"}}},
           {"rename to blanks", {{"act", "rename"}, {"id", child}, {"name", " \n"}}, 400, {{"error", "id, name?"}}},
           {"create without a name", {{"act", "create"}, {"items", {a}}}, 400, {{"error", "name?"}}},
           {"move without an id", {{"act", "move"}, {"parent", top}}, 400, {{"error", "id?"}}},
           {"save an empty search", {{"act", "save-search"}, {"q", ""}}, 400, {{"error", "q?"}}},
           {"no act", {{"id", top}}, 400, {{"error", "act?"}}},
           {"an unknown act", {{"act", "purge"}, {"id", top}}, 400, {{"error", "act?"}}},
       }) {
    SCOPED_TRACE(c.label);
    RouteAnswer answer = collections(c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(get("/collections").body["collections"].size(), 3u);
  EXPECT_EQ(collectionNamed("Top")["parent"], nullptr);
  EXPECT_EQ(collectionNamed("Child")["parent"], top);

  // A parent without a row is accepted, on create and on move.
  RouteAnswer made = collections({{"act", "create"}, {"name", "New"}, {"parent", missing}});
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(collectionNamed("New")["parent"], missing);
  ASSERT_EQ(collections({{"act", "move"}, {"id", made.body["id"]}, {"parent", missing + 1}}).body, ok);
  EXPECT_EQ(collectionNamed("New")["parent"], missing + 1);
  ASSERT_EQ(collections({{"act", "delete"}, {"id", made.body["id"]}}).body, ok);
  // Under the deleted collection, whose id the next row takes, a new one
  // would be its own parent.
  RouteAnswer looped = collections({{"act", "create"}, {"name", "Under"}, {"parent", made.body["id"]}});
  EXPECT_EQ(looped.status, 409);
  EXPECT_EQ(looped.body, json({{"error", "loop"}}));
  EXPECT_EQ(get("/collections").body["collections"].size(), 3u);

  // Without a parent a move goes to the top level; without a sort its sort is 0.
  ASSERT_EQ(collections({{"act", "move"}, {"id", grandchild}, {"sort", 2.5}}).body, ok);
  EXPECT_EQ(collectionNamed("Grandchild")["parent"], nullptr);
  EXPECT_EQ(collectionNamed("Grandchild")["sort"], 2.5);
  ASSERT_EQ(collections({{"act", "move"}, {"id", top}, {"parent", grandchild}}).body, ok);
  EXPECT_EQ(collectionNamed("Top")["parent"], grandchild);
  EXPECT_EQ(collectionNamed("Top")["sort"], 0.0);
  ASSERT_EQ(collections({{"act", "rename"}, {"id", top}, {"name", "\u00a0Top level\n"}}).body, ok);
  EXPECT_EQ(collectionNamed("Top level")["id"], top);
  EXPECT_EQ(state.version, 0);
}

TEST_F(RoutesTags, ActsWithoutAnIdChangeNothing) {
  const int64_t a = photo("/a.jpg");
  const int64_t k = collections({{"act", "create"}, {"name", "K"}, {"items", {a}}}).body["id"];
  collections({{"act", "save-search"}, {"q", "pantai"}});
  const json before = get("/collections").body;
  // These four acts take a missing id as nothing to do and answer ok, whereas rename and move
  // answer 400.
  for (const char* act : {"delete", "add", "remove", "delete-search"}) {
    SCOPED_TRACE(act);
    EXPECT_EQ(collections({{"act", act}, {"items", {a}}}).body, ok);
  }
  // Covers the item count and the saved search as well, so it would show a removed member or a
  // deleted search.
  EXPECT_EQ(get("/collections").body, before);

  // With an id they act; delete-search by the listed id.
  ASSERT_EQ(collections({{"act", "remove"}, {"id", k}, {"items", {a}}}).body, ok);
  EXPECT_THAT(members(k), IsEmpty());
  ASSERT_EQ(collections({{"act", "delete-search"}, {"id", before["searches"][0]["id"]}}).body, ok);
  ASSERT_EQ(collections({{"act", "delete"}, {"id", k}}).body, ok);
  EXPECT_EQ(get("/collections").body, json({{"collections", json::array()}, {"searches", json::array()}}));
}

TEST_F(RoutesTags, CollectionCatalogFailuresAreErrors) {
  const int64_t a = photo("/a.jpg");
  // Created without items before inserts are refused, so it exists for the add below.
  const int64_t k = collections({{"act", "create"}, {"name", "K"}}).body["id"];
  refuse("INSERT", "collection_items");
  refuse("INSERT", "saved_searches");
  // The create fails only when it inserts its item, after the name was accepted, so the new
  // collection has to be undone together with it.
  for (const json& body :
       {json{{"act", "add"}, {"id", k}, {"items", {a}}}, json{{"act", "create"}, {"name", "L"}, {"items", {a}}},
        json{{"act", "save-search"}, {"q", "x"}}}) {
    SCOPED_TRACE(body.dump());
    RouteAnswer answer = collections(body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, json({{"error", "sqlite(\"step: refused by test\")"}}));
  }
  EXPECT_THAT(members(k), IsEmpty());
  // A missing table empties its own part of the answer, while the collections are still listed.
  A::exec(catalog(), "DROP TABLE saved_searches");
  EXPECT_EQ(get("/collections").body["searches"], json::array());
  // The create that failed left no collection behind.
  EXPECT_EQ(get("/collections").body["collections"].size(), 1u);
}

}  // namespace
}  // namespace quorvin
