// The router's dispatch, the POST body rules, the shared answers and the
// off-main queue, without an engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "catalog/Catalog.h"
#include "http/Router.h"
#include "support/LoopThread.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

Request request(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// The status and JSON body of an answer given at once.
std::pair<int, nlohmann::ordered_json> answerOf(const std::vector<Route>& table, const Request& r) {
  // The loop runs on the calling thread: run() takes up the posted task, and stop() inside it lets
  // run() return once the handler has been called. A status of 0 with a null body therefore means
  // that no JSON answer came before the handler returned.
  EventLoop loop;
  AgentState state(loop);
  std::pair<int, nlohmann::ordered_json> out{0, nullptr};
  loop.post([&] {
    route(table, state, r, [&](Response response) {
      if (auto* json = std::get_if<Response::JSON>(&response.value())) out = {json->status, json->value};
    });
    loop.stop();
  });
  loop.run();
  return out;
}

// The name is captured by value because the handler lives on in the table after this call. Its
// answer carries that name, which tells a test which row was chosen.
RouteHandler answering(std::string name) {
  return [name](AgentState&, const Request&, const Respond& respond) { respond(Response::json({{"row", name}})); };
}

TEST(Router, FirstMatchingRowWinsAndEverythingElseIsNotFound) {
  // Order matters here: the last row repeats the method and path of the third, so "never" would
  // show up if a later match won. The `true` makes "/tour/" match as a prefix; the other rows need
  // the whole path.
  const std::vector<Route> table = {
      {{"GET"}, "/", false, answering("page")},
      {{"GET"}, "/tour/", true, answering("tour")},
      {{"GET"}, "/status", false, answering("status")},
      {{"GET", "POST"}, "/settings", false, answering("settings")},
      {{"POST"}, "/status", false, answering("posted status")},
      {{"GET"}, "/status", false, answering("never")},
  };
  struct Case {
    const char* method;
    const char* path;
    const char* row;  // nullptr: 404
  };
  // "/tour" lacks the slash that the prefix ends in, so it matches nothing. Methods and paths
  // compare with case, HEAD does not fall back to a GET row, and a known path asked with the wrong
  // method is a plain 404.
  for (const Case& c : std::vector<Case>{{"GET", "/", "page"},
                                         {"GET", "/tour/", "tour"},
                                         {"GET", "/tour/a/b.mp4", "tour"},
                                         {"GET", "/tour", nullptr},
                                         {"GET", "/status", "status"},
                                         {"POST", "/status", "posted status"},
                                         {"HEAD", "/status", nullptr},
                                         {"get", "/status", nullptr},
                                         {"GET", "/status/", nullptr},
                                         {"GET", "/Status", nullptr},
                                         {"POST", "/settings", "settings"},
                                         {"GET", "/settings", "settings"},
                                         {"OPTIONS", "/settings", nullptr},
                                         {"GET", "/nowhere", nullptr}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto [status, body] = answerOf(table, request(c.method, c.path));
    if (c.row) {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body["row"], c.row);
    } else {
      EXPECT_EQ(status, 404);
      EXPECT_EQ(body.dump(), R"({"error":"not found"})");
    }
  }
}

TEST(Router, BodyValuesConvertOnlyWhenTheyFit) {
  // The numbers sit at the edges of a conversion: 3.0 is whole and reads as 3, 3.5 has a fraction,
  // 1e300 is far beyond int64_t, and 18446744073709551615 is 2^64-1, which fits only an unsigned
  // 64-bit integer.
  Body body(R"({"s":"x","n":3,"f":3.0,"h":3.5,"big":1e300,"neg":-2,"t":true,"one":1,"two":2,
               "list":["a","b"],"mixed":["a",1],"ids":[1,2.0,3],"badids":[1,2.5],"null":null,
               "huge":18446744073709551615})");
  EXPECT_EQ(body.text("s"), "x");
  EXPECT_FALSE(body.text("n"));
  EXPECT_EQ(body.integer("n"), 3);
  EXPECT_EQ(body.integer("f"), 3);
  EXPECT_FALSE(body.integer("h"));
  EXPECT_FALSE(body.integer("big"));
  EXPECT_FALSE(body.integer("huge"));
  EXPECT_EQ(body.integer("neg"), -2);
  EXPECT_FALSE(body.integer("s"));
  EXPECT_EQ(body.real("h"), 3.5);
  EXPECT_EQ(body.real("n"), 3.0);
  EXPECT_EQ(body.boolean("t"), true);
  EXPECT_EQ(body.boolean("one"), true);
  // A number is not true just for being non-zero: 1 converts, while -2 and 2 give absent.
  EXPECT_EQ(body.boolean("neg"), std::nullopt);
  EXPECT_EQ(body.boolean("two"), std::nullopt);
  EXPECT_EQ(body.texts("list"), (std::vector<std::string>{"a", "b"}));
  // One element of the wrong type refuses the whole list instead of being skipped. In the same way
  // 2.0 passes among the ids as 2, and 2.5 makes the list absent.
  EXPECT_FALSE(body.texts("mixed"));
  EXPECT_EQ(body.integers("ids"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(body.integers("badids"));
  EXPECT_FALSE(body.text("null"));
  EXPECT_FALSE(body.text("missing"));
  // Not JSON, an array, or a bare value: no keys at all.
  for (const char* raw : {"", "not json", "[1,2]", "\"uuid\"", "{\"uuid\":"}) {
    EXPECT_FALSE(Body(raw).has("uuid")) << raw;
    EXPECT_TRUE(Body(raw).object().empty()) << raw;
  }
}

TEST(Router, BodyListsOfObjectsReadAsBodiesOfTheirOwn) {
  Body body(R"({"files":[{"id":"a","size":2},{}],"mixed":[{"id":"a"},"b"],"none":[],"one":{"id":"a"}})");
  auto files = body.objects("files");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].text("id"), "a");
  EXPECT_EQ((*files)[0].integer("size"), 2);
  EXPECT_TRUE((*files)[1].object().empty());
  // The fallback holds one body, so a size of 0 can come only from a list that is present and
  // empty; an absent one would give 1.
  EXPECT_EQ(body.objects("none").value_or(std::vector<Body>{Body("{}")}).size(), 0u);
  EXPECT_FALSE(body.objects("mixed")) << "every element must be an object";
  EXPECT_FALSE(body.objects("one")) << "an object is not a list";
  EXPECT_FALSE(body.objects("missing"));
  EXPECT_TRUE(Body::ofValue(nlohmann::json::array({1})).object().empty());

  // Moved out of a body it ends the same; a refused list is left in place.
  Body source(body.object().dump());
  auto moved = std::move(source).objects("files");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[0].object(), (*files)[0].object());
  Body refused(body.object().dump());
  EXPECT_FALSE(std::move(refused).objects("mixed"));
  EXPECT_EQ(refused.object(), body.object());  // NOLINT(bugprone-use-after-move): a refusal moves nothing
}

TEST(Router, BodiesNestedTooDeepHaveNoKeys) {
  // `levels` arrays inside the object's "v", brackets in a string beside it.
  auto nested = [](int levels) {
    return R"({"s":"[[[{{{\"[[","v":)" + std::string(size_t(levels), '[') + std::string(size_t(levels), ']') + "}";
  };
  // The brackets in "s" must not count towards the depth, nor may the escaped quote be taken for
  // the end of that string, or this body would be refused although it is exactly at the limit.
  EXPECT_EQ(Body(nested(63)).text("s"), "[[[{{{\"[[");  // 64 levels with the object itself
  EXPECT_TRUE(Body(nested(63)).has("v"));
  // With the object itself, 64 arrays make 65 levels, the first depth that is refused; 100,000 is
  // far beyond it and ends the same way.
  for (int levels : {64, 100'000}) {
    SCOPED_TRACE(levels);
    EXPECT_TRUE(Body(nested(levels)).object().empty());
  }
}

TEST(Router, SharedAnswers) {
  // std::get throws when the response holds another kind of answer, so each use also checks that
  // the answer is JSON.
  auto json = [](const Response& r) { return std::get<Response::JSON>(r.value()); };
  EXPECT_EQ(json(missingParameter("q, i")).status, 400);
  EXPECT_EQ(json(missingParameter("q, i")).value.dump(), R"({"error":"q, i?"})");
  // A catalog error is wrapped as sqlite("...") with its message quoted; another exception gives
  // its bare message.
  EXPECT_EQ(describe(Catalog::CatalogError("step: disk I/O error")), "sqlite(\"step: disk I/O error\")");
  EXPECT_EQ(describe(std::runtime_error("boom")), "boom");
  EXPECT_EQ(json(failure(std::runtime_error("boom"))).status, 500);
  EXPECT_EQ(json(failure(std::runtime_error("boom"))).value.dump(), R"({"error":"boom"})");
}

TEST(Router, OffMainRunsFourAtOnceAndAnswersOnTheMainLoop) {
  test::LoopThread t;
  AgentState state(t.loop);
  // Four slots for the five jobs below, so that exactly one has to wait.
  state.pixelWork = std::make_unique<WorkQueue>("quorvin.pixel", 4);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool release = false;
  std::atomic<int> onLoop{0};
  for (int i = 0; i < 5; ++i) {
    // `i` is copied because the for loop moves on before the posted task runs; the counters are
    // shared by reference and outlive the jobs, as the test waits for all five answers.
    t.loop.post([&, i] {
      offMain<int>(
          state,
          [&, i] {
            std::unique_lock lock(m);
            ++running;
            most = std::max(most, running);
            cv.notify_all();
            // Each job keeps its slot until the test sets `release`. The wait gives up the mutex
            // meanwhile, which lets the other jobs enter and be counted as running at the same
            // time.
            cv.wait(lock, [&] { return release; });
            --running;
            return i;
          },
          [&](int value) {
            if (t.loop.isLoopThread()) ++onLoop;
            std::lock_guard lock(m);
            finished += value >= 0 ? 1 : 0;
            cv.notify_all();
          });
    });
  }
  {
    std::unique_lock lock(m);
    // The time limit turns a queue that never reaches four jobs into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
  }
  // Meanwhile the main loop goes on answering.
  std::atomic<bool> answered{false};
  t.loop.post([&] { answered = true; });
  // Polls for up to 1000 times 5 ms, about five seconds, while four jobs are still blocked. Work
  // done on the loop itself would keep this task from running.
  for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(answered);
  {
    std::unique_lock lock(m);
    EXPECT_EQ(running, 4);  // the fifth waits for a slot
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == 5; }));
    // A job lowers `running` before it returns and frees its slot, so the fifth cannot push the
    // peak to 5.
    EXPECT_EQ(most, 4);
  }
  // Each answer raises `onLoop` before it raises `finished` under the mutex, so once five have
  // finished this count is complete.
  EXPECT_EQ(onLoop, 5);
}

}  // namespace
}  // namespace quorvin
