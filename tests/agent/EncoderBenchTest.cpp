// The image-encoder measurement on the generated image model and thumbnails
// made by the test: which thumbnails it takes, its result, the fall-back of
// an accelerator, the scheduled check, and GET "/bench/encoder" through the
// router with the agent's own measurement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "agent/EncoderBench.h"
#include "support/IndexerAccess.h"
#include "support/RouteCalls.h"
#include "support/TestSupport.h"
#include "support/UpkeepFixture.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::StderrCapture;

// Four small distinct pictures, made once.
const std::vector<fs::path>& samplePictures() {
  // Both statics are made on the first call and last until the program ends. The folder is
  // constructed before the pictures and so outlives them, which keeps the returned paths usable in
  // every test.
  static test::TempDir dir;
  static const std::vector<fs::path> pictures = [] {
    std::vector<fs::path> made;
    const char* fills[] = {"gradient:red-blue", "gradient:yellow-green", "plasma:fractal", "xc:gray40"};
    for (int i = 0; i < 4; ++i) {
      made.push_back(dir / ("sample" + std::to_string(i) + ".jpg"));
      // The fixed seed makes the random plasma picture the same in each run.
      test::mustRun({test::kConvert, "-seed", "3", "-size", "96x72", fills[i], made.back().string()});
    }
    return made;
  }();
  return pictures;
}

// Item thumbnails "<first>.jpg" … in the folder.
void writeThumbnails(const fs::path& folder, int first, int count) {
  fs::create_directories(folder);
  for (int id = first; id < first + count; ++id) {
    // The number modulo 4 picks the picture, so item 1 gets sample1 and item 4 gets sample0.
    // Overwriting lets a folder be filled again with the same numbers.
    fs::copy_file(samplePictures()[id % 4], folder / (std::to_string(id) + ".jpg"),
                  fs::copy_options::overwrite_existing);
  }
}

// A models folder holding the generated image model, and the accelerated
// package beside it when asked for.
struct Places {
  // Must stay declared before places: members are initialised in declaration order, and the paths
  // below are built from this folder.
  test::TempDir dir;
  EncoderBenchPlaces places{dir / "thumbs", dir / "models", dir / "coreml-cache"};
  explicit Places(bool packaged = false, bool withModel = true) {
    // The thumbnails folder is not made here; writeThumbnails creates it when a test fills it.
    fs::create_directories(places.modelsRoot);
    if (withModel) {
      // A link avoids copying the model. Without it the folder stays empty, which is how a test
      // gets a model that cannot be loaded.
      fs::create_symlink(test::modelsDir() / "siglip2_image.onnx", places.modelsRoot / "siglip2_image.onnx");
    }
    // An empty folder of this name is enough for the measurement to report "coreml" as true and to
    // try the accelerator.
    if (packaged) fs::create_directories(places.modelsRoot / "siglip2_image.mlpackage");
  }
};

json tooFew() { return {{"error", "belum cukup thumbnail untuk diukur"}, {"use", "cpu"}}; }

// The part before a lower-case ".jpg" must be a whole number, with an optional sign. "12.5.jpg"
// and "face-3.jpg" fail on the number, "7.JPG" and "8.jpeg" on the ending, and the twenty nines
// exceed even 64 bits.
TEST(BenchThumbnails, AreTheItemThumbnailsInListingOrderUpToTheCount) {
  test::TempDir dir;
  for (const char* name : {"12.jpg", "-3.jpg", "+4.jpg", "12.5.jpg", "face-3.jpg", "7.JPG", "8.jpeg", "x.jpg", "5",
                           "99999999999999999999.jpg", ".jpg", "9.jpg.tmp"}) {
    test::writeFile(dir / name, "x");
  }
  std::vector<std::string> all;
  for (const auto& file : benchThumbnails(dir.path(), 32)) all.push_back(file.filename().string());
  // A folder is listed in no specified order, so the names are sorted before being compared with a
  // fixed list.
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"+4.jpg", "-3.jpg", "12.jpg"}));
  std::vector<std::string> two;
  for (const auto& file : benchThumbnails(dir.path(), 2)) two.push_back(file.filename().string());
  // The limit must cut the same listing short, so the two names are compared with the start of the
  // unsorted one. This relies on the folder staying unchanged between the two calls.
  EXPECT_EQ(two, std::vector<std::string>(all.begin(), all.begin() + 2));
  EXPECT_TRUE(benchThumbnails(dir / "missing", 32).empty());
}

TEST(EncoderBench, MeasuresAtMost32ItemThumbnailsOnTheCpuAloneWithoutThePackage) {
  Places p;
  writeThumbnails(p.places.thumbsDir, 1, 40);
  for (int id = 1; id <= 40; ++id) {
    // Names such as "1.12.jpg" and "face-1.jpg" are decoys: the folder ends up with 120 files, of
    // which 40 are item thumbnails.
    fs::copy_file(samplePictures()[0], p.places.thumbsDir / (std::to_string(id) + ".12.jpg"));
    fs::copy_file(samplePictures()[1], p.places.thumbsDir / ("face-" + std::to_string(id) + ".jpg"));
  }
  const json r = benchEncoders(p.places, kBenchImages);
  // The keys are compared as a sequence, so their order in the answer is fixed as well as their
  // names.
  ASSERT_EQ(test::keysOf(r), (std::vector<std::string>{"at", "arch", "images", "coreml", "results", "use"})) << r;
  EXPECT_TRUE(std::regex_match(r["at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << r;
#if defined(__x86_64__)
  EXPECT_EQ(r["arch"], "x86_64");
#endif
  EXPECT_EQ(r["images"], 32);
  EXPECT_EQ(r["coreml"], false);
  EXPECT_EQ(r["use"], "cpu");
  ASSERT_EQ(r["results"].size(), 1u) << r;
  const json& cpu = r["results"][0];
  EXPECT_EQ(test::keysOf(cpu), (std::vector<std::string>{"acc", "img_per_s", "load_s", "cos_min"}));
  EXPECT_EQ(cpu["acc"], "cpu");
  EXPECT_GT(cpu["img_per_s"].get<double>(), 0);
  EXPECT_GE(cpu["load_s"].get<double>(), 0);
  // Exactly 1, with no tolerance: the CPU's entry must not carry a value that is merely close to
  // it.
  EXPECT_EQ(cpu["cos_min"], 1.0);
  // One decimal place.
  const double rate = cpu["img_per_s"].get<double>();
  // Ten times a rate with one decimal is a whole number, as 12.3 gives 123. The tolerance is there
  // because most tenths have no exact binary form.
  EXPECT_NEAR(rate * 10, std::round(rate * 10), 1e-6);
  EXPECT_TRUE(isFinalBenchResult(r)) << "the CPU measured, no other accelerator can run";
}

// The limit lies between seven and eight, and it counts pictures that can be used, not files:
// seven good ones and a broken "8.jpg" still give the error. That answer names "cpu" too, so "use"
// alone does not tell whether anything was measured.
TEST(EncoderBench, FewerThanEightUsableThumbnailsIsTheTooFewError) {
  for (bool withBrokenOne : {false, true}) {
    SCOPED_TRACE(withBrokenOne);
    Places p;
    writeThumbnails(p.places.thumbsDir, 1, 7);
    if (withBrokenOne) test::writeFile(p.places.thumbsDir / "8.jpg", "not a picture");
    const json r = benchEncoders(p.places, kBenchImages);
    EXPECT_EQ(r, tooFew());
    EXPECT_FALSE(isFinalBenchResult(r));
  }
  Places p;
  writeThumbnails(p.places.thumbsDir, 1, 8);
  EXPECT_EQ(benchEncoders(p.places, kBenchImages)["images"], 8);
}

// Without this rule the CPU's own speed could be reported as the accelerator's. The fall-back
// becomes an element with an error and no figures, and the result still counts as final because
// the CPU was measured.
TEST(EncoderBench, AnAcceleratorThatFallsBackToTheCpuIsAFailureAndNeverTheChoice) {
  Places p(true);
  writeThumbnails(p.places.thumbsDir, 1, 8);
  StderrCapture capture;
  const json r = benchEncoders(p.places, kBenchImages);
  capture.finish();
  EXPECT_EQ(r["coreml"], true);
  ASSERT_EQ(r["results"].size(), 2u) << r;
  EXPECT_EQ(r["results"][0]["acc"], "cpu");
  EXPECT_EQ(r["results"][0]["cos_min"], 1.0);
  // Comparing the whole element also shows that no rate, load time or cosine stands beside the
  // error.
  EXPECT_EQ(r["results"][1],
            json({{"acc", "gpu"}, {"error", "fell back to the CPU: Core ML is not available on Linux"}}));
  EXPECT_EQ(r["use"], "cpu");
  EXPECT_TRUE(isFinalBenchResult(r));
}

// Eight thumbnails rule out the too-few error, so the failure must come from the absent model. It
// is reported inside "results" instead of ending the measurement with an exception.
TEST(EncoderBench, ACpuThatCannotLoadTheModelIsAFailureElement) {
  Places p(false, false);
  writeThumbnails(p.places.thumbsDir, 1, 8);
  const json r = benchEncoders(p.places, kBenchImages);
  ASSERT_EQ(r["results"].size(), 1u) << r;
  EXPECT_EQ(r["results"][0]["acc"], "cpu");
  EXPECT_TRUE(r["results"][0]["error"].is_string()) << r;
  EXPECT_FALSE(r["results"][0]["error"].get<std::string>().empty());
  EXPECT_EQ(r["use"], "cpu");
  EXPECT_FALSE(isFinalBenchResult(r)) << "nothing was measured";
}

// The cosine must reach 0.998 and the rate must beat the current choice strictly, so 2 against 2
// fails and 2.1 passes. Against the CPU some loss is allowed: 0.9 of its rate passes and 0.85 does
// not. A chosen rate of 0 leaves just the first two conditions to decide, except that a rate of 0
// does not beat it.
TEST(EncoderBench, AnAcceleratorIsChosenOnlyWhenItAgreesIsFastEnoughAndFasterThanTheChoice) {
  struct Case {
    double cos, rate, cpuRate, chosenRate;
    bool chosen;
  };
  for (const Case& c : std::vector<Case>{{0.9979, 10, 1, 0, false},
                                         {0.998, 1, 1, 0, true},
                                         {0.9985, 0.92, 1, 0, true},
                                         {0.9999, 0.9, 1, 0, true},
                                         {0.9999, 0.85, 1, 0, false},
                                         {0.9999, 2, 1, 2, false},
                                         {0.9999, 2.1, 1, 2, true},
                                         {0.9999, 0, 0, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << c.cos << " at " << c.rate << " of " << c.cpuRate << " over " << c.chosenRate);
    EXPECT_EQ(outranks(c.cos, c.rate, c.cpuRate, c.chosenRate), c.chosen);
  }
}

// The agent's state with its thumbnails in the engine's catalog folder.
class Bench : public ::testing::Test {
 protected:
  fs::path thumbs() { return u.catalog().thumbsDir(); }
  // Counts the measurements asked for, each answered at once with {"run": n}.
  void recordMeasurements() {
    // The answer is given before the call returns, so tests using this need not wait for a
    // measurement. The counter shows whether one was asked for at all.
    u.state.measureEncoders = [this](std::function<void(const json&)> then) { then({{"run", ++measured}}); };
  }
  test::RouteAnswer get(std::map<std::string, std::string> query = {}) {
    Request request;
    request.method = "GET";
    request.path = "/bench/encoder";
    request.query = std::move(query);
    std::future<Response> answer = test::routeOnLoop(u.state, request);
    // Two minutes leave room for a real measurement. On a timeout an empty answer is returned, so
    // the caller's comparisons fail instead of the test hanging.
    if (!test::arrives(answer, std::chrono::minutes(2))) return {};
    return test::jsonAnswer(answer.get()).value_or(test::RouteAnswer{});
  }
  // The scheduled check on the main loop; the delay it asked for at once, if any.
  std::optional<double> check() {
    // Shared ownership is needed because a real measurement may ask for its delay after this
    // method has returned, when a plain local would be gone.
    auto again = std::make_shared<std::optional<double>>();
    u.onLoop([&] { encoderBenchCheck(u.state, [again](double seconds) { *again = seconds; }); });
    return *again;
  }

  test::UpkeepState u;
  int measured = 0;
};

// The steps build on each other: a stored file, then a running scan, then seven thumbnails, then
// enough of them. The last step stores the file that ends the schedule again.
TEST_F(Bench, TheScheduledCheckEndsWithAFileWaitsForAScanAndRetriesOnlyTooFewThumbnails) {
  recordMeasurements();
  test::writeFile(u.state.benchFile, "{}");
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_EQ(measured, 0) << "a stored measurement ends the schedule";
  fs::remove(u.state.benchFile);
  // Only the indexer's flag is set; no scan runs. The check must put itself off by 600 seconds
  // without measuring.
  IndexerTestAccess::setRunning(u.indexer(), true);
  EXPECT_EQ(check(), 600);
  EXPECT_EQ(measured, 0);
  IndexerTestAccess::setRunning(u.indexer(), false);

  // The agent's own measurement, counted when it has answered.
  std::atomic<int> answered{0};
  AgentState::EncoderMeasurement real = encoderMeasurement(u.state);
  // The counter rises after the check's own callback has returned. Whoever sees it rise can
  // therefore rely on the delay having been set, if one was asked for.
  u.state.measureEncoders = [&, real](std::function<void(const json&)> then) {
    real([&, then](const json& result) {
      then(result);
      ++answered;
    });
  };
  // The check with a real measurement: the delay it asked for after it.
  auto measuredCheck = [&] {
    // The counter keeps growing over both calls, so the wait compares it with its value before
    // this check.
    const int before = answered;
    StderrCapture capture;
    auto again = std::make_shared<std::optional<double>>();
    u.onLoop([&] { encoderBenchCheck(u.state, [again](double seconds) { *again = seconds; }); });
    EXPECT_TRUE(test::waitUntil([&] { return answered > before; }, std::chrono::minutes(2)));
    // The line is the same with too few thumbnails, since "use" is "cpu" in that answer too.
    EXPECT_EQ(capture.finish(), "[agent] ukur model gambar: pakai cpu mulai start berikutnya\n");
    // Read on the loop, in turn with the other work there, instead of from the test's thread.
    return u.onLoop([again] { return *again; });
  };
  writeThumbnails(thumbs(), 1, 7);
  EXPECT_EQ(measuredCheck(), 1800) << "too few thumbnails";
  EXPECT_FALSE(fs::exists(u.state.benchFile));
  // Adds items 8 to 47 to the seven already there. Of these 47, the stored result must report 32.
  writeThumbnails(thumbs(), 8, 40);
  EXPECT_EQ(measuredCheck(), std::nullopt) << "no check follows a final result";
  const std::string stored = test::readFile(u.state.benchFile);
  EXPECT_THAT(stored, testing::HasSubstr("\n  \"arch\": ")) << "pretty-printed";
  const json saved = json::parse(stored);
  EXPECT_EQ(saved["use"], "cpu");
  EXPECT_EQ(saved["images"], 32);
  EXPECT_EQ(check(), std::nullopt) << "the file ends the schedule";
}

// A final result normally ends the schedule through its file. Here the file's folder does not
// exist, so nothing is stored and the check must ask to run again after 1800 seconds.
TEST_F(Bench, AFinalResultThatCouldNotBeStoredIsMeasuredAgain) {
  u.state.benchFile = u.state.benchFile.parent_path() / "no-such-folder" / "bench.json";
  u.state.measureEncoders = encoderMeasurement(u.state);
  writeThumbnails(thumbs(), 1, 40);
  StderrCapture capture;
  auto again = std::make_shared<std::optional<double>>();
  u.onLoop([&] { encoderBenchCheck(u.state, [again](double seconds) { *again = seconds; }); });
  // This wait can watch the delay itself, because one is expected; where none may come, the test
  // above has to count answers. The value is polled on the loop.
  ASSERT_TRUE(
      test::waitUntil([&] { return u.onLoop([again] { return again->has_value(); }); }, std::chrono::minutes(2)));
  EXPECT_EQ(capture.finish(), "[agent] ukur model gambar: pakai cpu mulai start berikutnya\n");
  EXPECT_EQ(u.onLoop([again] { return *again; }), 1800);
  EXPECT_FALSE(fs::exists(u.state.benchFile));
}

TEST_F(Bench, TheRouteAnswersTheStoredFileAsStoredElsePendingOrAMeasurement) {
  recordMeasurements();
  // The key "cached" counts even with an empty value: it asks for what is stored and must not
  // start a measurement, as the unchanged counter confirms.
  EXPECT_EQ(get({{"cached", ""}}).body, json({{"pending", true}}));
  EXPECT_EQ(measured, 0);
  EXPECT_EQ(get().body, json({{"run", 1}}));

  // "use" stands before "at" here, unlike in a fresh measurement, so an answer put together anew
  // in the usual order would be noticed.
  const std::string stored = R"({"use": "gpu", "at": "2024-05-01T10:00:00Z", "results": [{"acc": "cpu"}]})";
  test::writeFile(u.state.benchFile, stored);
  for (const auto& query : std::vector<std::map<std::string, std::string>>{{}, {{"cached", ""}}, {{"cached", "1"}}}) {
    test::RouteAnswer answer = get(query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.dump(), json::parse(stored).dump()) << "keys in their stored order";
  }
  // Still 1: the three answers from the file cost no measurement.
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(get({{"fresh", ""}}).body, json({{"run", 2}})) << "fresh ignores the file";
  // Together the two keys leave nothing to answer with: "fresh" passes over the file and "cached"
  // forbids measuring. The next measurement being run 3 shows that none was made here.
  EXPECT_EQ(get({{"fresh", ""}, {"cached", ""}}).body, json({{"pending", true}}));

  // A file that cannot be parsed is treated like a missing one, so the plain request below
  // measures again.
  test::writeFile(u.state.benchFile, "{not json");
  EXPECT_EQ(get({{"cached", ""}}).body, json({{"pending", true}}));
  EXPECT_EQ(get().body, json({{"run", 3}}));
}

TEST_F(Bench, TwoRequestsAtOnceShareOneMeasurement) {
  u.state.measureEncoders = encoderMeasurement(u.state);
  writeThumbnails(thumbs(), 1, 8);
  Request request;
  request.method = "GET";
  request.path = "/bench/encoder";
  StderrCapture capture;
  // Both are routed before the measurement can end: the loop is held meanwhile.
  std::promise<void> release;
  // A shared future can be copied into the posted function, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  // The time limit keeps the loop from being held for good if the release does not come.
  u.state.loop.post([released] { released.wait_for(std::chrono::seconds(20)); });
  std::future<Response> first = test::routeOnLoop(u.state, request);
  std::future<Response> second = test::routeOnLoop(u.state, request);
  release.set_value();
  // Checked before get(), which would otherwise block without limit.
  ASSERT_TRUE(test::arrives(first, std::chrono::minutes(2)));
  ASSERT_TRUE(test::arrives(second, std::chrono::minutes(2)));
  const json a = test::jsonAnswer(first.get())->body;
  const json b = test::jsonAnswer(second.get())->body;
  EXPECT_EQ(a["images"], 8);
  // Both objects include the rate and load time, which vary between runs, so full equality points
  // to a single measurement.
  EXPECT_EQ(a, b) << "the same measurement";
  // The arrival of both answers does not show that the background work has ended, so the queue is
  // drained before the log and the file are examined.
  test::drain(*u.state.utilityWork);
  // The line must appear once; a second measurement would have added another.
  EXPECT_EQ(capture.finish(), "[agent] ukur model gambar: pakai cpu mulai start berikutnya\n");
  EXPECT_EQ(json::parse(test::readFile(u.state.benchFile)), a);
}

}  // namespace
}  // namespace quorvin
