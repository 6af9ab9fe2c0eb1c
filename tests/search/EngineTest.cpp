// Building the engine from a catalog file and the generated models, what each
// missing or broken piece does to it, and the idle release of the models.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "analysis/Encoders.h"
#include "analysis/Faces.h"
#include "analysis/MediaPreprocess.h"
#include "analysis/Speech.h"
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "search/Engine.h"
#include "search/EngineVolumes.h"
#include "support/CatalogFixture.h"
#include "support/EngineFixture.h"
#include "support/FakeLlama.h"
#include "support/IndexerAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

namespace {

namespace fs = std::filesystem;
using test::generatedModels;
using test::quietOptions;

// Frames given different axes get different embeddings. In these tests a photo's single frame has
// the timestamp -1 and the frames of a video start at 0.
Catalog::FrameInput frameAt(double ts, int axis) { return Catalog::FrameInput{ts, test::axisEmbedding(axis)}; }

int64_t addItem(Catalog& catalog, const std::string& volume, const std::string& path, Catalog::Kind kind,
                const std::vector<Catalog::FrameInput>& frames) {
  return catalog.items().upsertItem({volume, path, kind, 1'700'000'000, 10, frames, "", "", 0, "", ""});
}

void makeExecutable(const fs::path& file, const std::string& text) {
  test::writeFile(file, text);
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
}

TEST(Engine, BuildsTheCoreFromTheCatalogAndTheModels) {
  test::TempDir dir;
  const fs::path catalogPath = dir / "data" / "catalog.sqlite";
  {
    // Destroyed at the end of this block, so the test itself no longer holds the file open when
    // the engine opens it below.
    Catalog catalog(catalogPath);
    catalog.trash().upsertVolume("disk-a", "Disk A", "/media/nobody/disk-a");
    catalog.trash().upsertVolume("disk-empty", "Empty", "/media/nobody/disk-empty");
    int64_t photo = addItem(catalog, "disk-a", "/p.jpg", Catalog::Kind::photo, {frameAt(-1, 1)});
    // Three frames here and one from the photo make the four index rows expected below; the
    // trashed photo's frame would be a fifth.
    addItem(catalog, "disk-a", "/v.mp4", Catalog::Kind::video, {frameAt(0, 2), frameAt(2, 3), frameAt(4, 4)});
    int64_t trashed = addItem(catalog, "disk-a", "/t.jpg", Catalog::Kind::photo, {frameAt(-1, 5)});
    catalog.trash().markTrashed({trashed});
    int64_t person = catalog.people().newPerson();
    catalog.people().addFace(photo, person, -1, {0.1, 0.1, 0.3, 0.3}, 0.9,
                             test::unitLength(std::vector<double>(512, 1.0)));
    catalog.people().addFace(photo, person, -1, {0.5, 0.1, 0.3, 0.3}, 0.8,
                             test::unitLength(std::vector<double>(512, 2.0)));
  }
  Engine::Options options = quietOptions();
  auto engine = Engine::create(catalogPath, generatedModels(true), options);

  EXPECT_EQ(engine->catalog().path(), catalogPath);
  // Live frames only; the trashed photo is not searchable.
  EXPECT_EQ(engine->index().count(), 4);
  EXPECT_EQ(engine->index().hubBank().size(), 30u);
  // The bank holds 30 vectors of 768 floats. At 4 bytes a float, one position over the 30 vectors
  // takes 120 bytes, so the file has 16 + 120 * 768 = 92,176 bytes, 16 of them beyond the vectors.
  EXPECT_EQ(fs::file_size(dir / "data" / "hubbank.bin"), 16u + 120u * 768u);
  auto faces = engine->indexer().faces();
  ASSERT_TRUE(faces.has_value());
  EXPECT_EQ(faces->clusters->faceCount(), 2u);
  EXPECT_EQ(engine->indexer().speech(), nullptr);
  EXPECT_FALSE(engine->normalizer().words().empty());
  EXPECT_EQ(engine->understanding().port(), options.languageModelPort);
  EXPECT_FALSE(engine->understanding().ready());
  // The warm-up released the image model; the hub bank used the text model.
  EXPECT_EQ(engine->loadedModels(), (Engine::LoadedModels{false, true}));

  // The volume without items that is not mounted went; the other is offline.
  auto volumes = engine->volumes().volumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].uuid, "disk-a");
  EXPECT_EQ(volumes[0].mountPath, std::nullopt);
  // Counts the live photo and the video: two items, whatever their number of frames, without the
  // trashed one.
  EXPECT_EQ(volumes[0].itemCount, 2);
  std::vector<std::string> stored;
  for (const auto& v : engine->catalog().trash().volumes()) stored.push_back(v.uuid);
  EXPECT_EQ(stored, std::vector<std::string>{"disk-a"});
}

TEST(Engine, ACatalogThatCannotBeOpenedThrowsBeforeAnyModelIsLoaded) {
  // Models that would fail to load if they were tried first.
  ModelPaths missing("/nonexistent/image.onnx", "/nonexistent/text.onnx", "/nonexistent/tokenizer");
  struct Case {
    const char* name;
    std::function<fs::path(const test::TempDir&)> prepare;
    bool sqliteError;
  };
  const Case cases[] = {
      {"folder is a file",
       [](const test::TempDir& dir) {
         // A plain file stands where the path needs a folder, so the folder cannot be made and
         // std::filesystem throws before SQLite has a file to open.
         test::writeFile(dir / "file", "x");
         return dir / "file" / "catalog.sqlite";
       },
       false},
      {"not a database",
       [](const test::TempDir& dir) {
         // 4096 bytes of one letter lack the header a SQLite database file starts with, so SQLite
         // refuses the file once it reads it.
         test::writeFile(dir / "catalog.sqlite", std::string(4096, 'g'));
         return dir / "catalog.sqlite";
       },
       true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path catalogFile = c.prepare(dir);
    try {
      Engine::create(catalogFile, missing, quietOptions());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Catalog::CatalogError& e) {
      EXPECT_TRUE(c.sqliteError) << c.name << ": " << e.what();
    } catch (const fs::filesystem_error& e) {
      EXPECT_FALSE(c.sqliteError) << c.name << ": " << e.what();
    } catch (const std::exception& e) {
      // With the model paths above, trying a model before the catalog would throw a model error,
      // which matches neither handler above and lands here.
      ADD_FAILURE() << c.name << ": not the catalog's error: " << e.what();
    }
    EXPECT_FALSE(fs::exists(catalogFile.parent_path() / "hubbank.bin")) << c.name;
  }
}

TEST(Engine, AModelThatCannotBeUsedEndsTheConstructionWithItsError) {
  const fs::path models = test::modelsDir();
  enum class Expect { onnx, tokenizer, encoder };
  struct Case {
    const char* name;
    std::function<void(ModelPaths&)> change;
    Expect error;
  };
  const Case cases[] = {
      {"image model missing", [&](ModelPaths& m) { m.imageEncoder = models / "absent.onnx"; }, Expect::onnx},
      {"image model without outputs", [&](ModelPaths& m) { m.imageEncoder = models / "bad/no_outputs.onnx"; },
       Expect::onnx},
      {"tokenizer folder missing", [&](ModelPaths& m) { m.tokenizerDir = models / "absent"; }, Expect::tokenizer},
      {"text model missing", [&](ModelPaths& m) { m.textEncoder = models / "absent.onnx"; }, Expect::onnx},
      {"text model without an embedding", [&](ModelPaths& m) { m.textEncoder = models / "bad/text_no_embedding.onnx"; },
       Expect::encoder},
  };
  for (const auto& c : cases) {
    // A fresh folder per case: a catalog left by the case before would satisfy the existence check
    // at the end.
    test::TempDir dir;
    ModelPaths paths = generatedModels();
    c.change(paths);
    // Starts as onnx, so the first handler need not set it; threw is what tells an ONNXError from
    // no error. An exception of another type is not caught here and fails the test.
    Expect got = Expect::onnx;
    bool threw = false;
    try {
      Engine::create(dir / "catalog.sqlite", paths, quietOptions());
    } catch (const ONNXError&) {
      threw = true;
    } catch (const TokenizerError&) {
      threw = true;
      got = Expect::tokenizer;
    } catch (const EncoderError& e) {
      threw = true;
      got = Expect::encoder;
      EXPECT_EQ(e.text(), "missing embedding") << c.name;
    }
    EXPECT_TRUE(threw) << c.name;
    EXPECT_EQ(got, c.error) << c.name;
    // The catalog came first; no bank was written for a model that failed.
    EXPECT_TRUE(fs::exists(dir / "catalog.sqlite")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "hubbank.bin")) << c.name;
  }
}

TEST(Engine, AValidHubBankLetsATextModelThatCannotEmbedStart) {
  test::TempDir dir;
  const fs::path broken = test::modelsDir() / "bad/text_no_embedding.onnx";
  // The previous test shows this model ending the construction when there is no bank. Here a bank
  // written for the same model file is in place first, so the engine takes its vectors from there
  // and does not have to embed anything.
  test::writeHubBankFor(broken, dir.path(), 0.01f);

  ModelPaths paths = generatedModels();
  paths.textEncoder = broken;
  auto engine = Engine::create(dir / "catalog.sqlite", paths, quietOptions());
  // Every value is the 0.01 written above, which shows that the bank was read from the file and
  // not computed anew.
  EXPECT_EQ(engine->index().hubBank(), SearchIndex::Vectors(30, std::vector<float>(768, 0.01f)));
}

TEST(Engine, FaceSupportOnlyWithAFaceModelThatLoads) {
  const fs::path models = test::modelsDir();
  test::TempDir scratch;
  test::writeFile(scratch / "garbage.onnx", "not a model");
  struct Case {
    const char* name;
    std::optional<fs::path> face;
    bool supported;
  };
  const Case cases[] = {
      {"no face model", std::nullopt, false},
      {"a model without outputs", models / "bad/no_outputs.onnx", false},
      {"a file that is no model", scratch / "garbage.onnx", false},
      {"a missing file", scratch / "absent.onnx", false},
      {"the face model", models / "face_embed.onnx", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ModelPaths paths = generatedModels();
    paths.faceEncoder = c.face;
    auto engine = Engine::create(dir / "catalog.sqlite", paths, quietOptions());
    // A broken image or text model ends the construction, but the face model is optional: create()
    // has to return in each case and merely leave faces() empty.
    EXPECT_EQ(engine->indexer().faces().has_value(), c.supported) << c.name;
  }
}

TEST(Engine, ASpeechRecognizerOnlyWithAnExecutableToolAndAModel) {
  test::TempDir tools;
  makeExecutable(tools / "whisper-cli", "#!/bin/sh\nexit 0\n");
  // The same script as above but without the chmod, so the execute permission is what separates
  // the two cases.
  test::writeFile(tools / "plain-file", "#!/bin/sh\nexit 0\n");
  test::writeFile(tools / "ggml.bin", "weights");
  struct Case {
    const char* name;
    std::optional<fs::path> tool;
    std::optional<fs::path> model;
    bool present;
  };
  const Case cases[] = {
      {"no tool", std::nullopt, tools / "ggml.bin", false},
      {"a tool that is not executable", tools / "plain-file", tools / "ggml.bin", false},
      {"no model file", tools / "whisper-cli", tools / "absent.bin", false},
      {"tool and model", tools / "whisper-cli", tools / "ggml.bin", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ModelPaths paths = generatedModels();
    paths.whisper = c.tool;
    paths.whisperModel = c.model;
    auto engine = Engine::create(dir / "catalog.sqlite", paths, quietOptions());
    EXPECT_EQ(engine->indexer().speech() != nullptr, c.present) << c.name;
  }
}

TEST(Engine, TheUnderstandingCacheIsReadAndAGarbledOneLeftEmpty) {
  // One cached answer with its six slots, some of them empty. The valid case wraps it in an object
  // whose key is the query text. A slot may be empty but must be present, as the third case shows.
  const std::string record = R"({"s":"kucing","o":"","l":"pantai","a":"","w":"","k":"photo"})";
  struct Case {
    const char* name;
    std::string file;
    bool cached;
  };
  const Case cases[] = {
      {"valid", std::string(R"({"kucing di pantai":)") + record + "}", true},
      {"garbled", "{\"kucing di pantai\": {", false},
      {"a record missing a slot", R"({"kucing di pantai":{"s":"kucing"}})", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Has to lie beside the catalog before create() runs, since the engine looks for its cache in
    // the catalog's folder. A file it cannot use must not end the construction.
    test::writeFile(dir / "llm_cache.json", c.file);
    auto engine = Engine::create(dir / "catalog.sqlite", generatedModels(), quietOptions());
    auto hit = engine->understanding().cached("kucing di pantai");
    EXPECT_EQ(hit.has_value(), c.cached) << c.name;
    if (hit) {
      EXPECT_EQ(hit->l, "pantai") << c.name;
    }
  }
}

TEST(Engine, TheLanguageModelServerIsStartedInTheBackground) {
  // Declared before the engine and so destroyed after it, as locals go in reverse order.
  test::FakeLlama fake;
  fake.health("503");
  ModelPaths paths = generatedModels();
  paths.llm = fake.model;
  paths.llamaServer = fs::path(QUORVIN_FAKE_LLAMA_SERVER);
  Engine::Options options;
  options.languageModelPort = fake.port;
  options.understandingTimings = test::fast();
  test::TempDir dir;
  auto engine = Engine::create(dir / "catalog.sqlite", paths, options);
  // Returned although the server does not answer yet.
  ASSERT_TRUE(test::waitUntil([&] { return fake.launches().size() == 1; }));
  EXPECT_FALSE(engine->understanding().ready());
  const auto args = fake.launches().at(0)["args"];
  auto port = std::find(args.begin(), args.end(), "--port");
  ASSERT_NE(port, args.end());
  EXPECT_EQ(*(port + 1), std::to_string(fake.port));

  // The status changes under a running engine, which has to keep asking the server and turn ready
  // without being started again from here.
  fake.health("200");
  EXPECT_TRUE(test::waitUntil([&] { return engine->understanding().ready(); }));
}

TEST(Engine, ImageEncoderThreadsFromTheEnvironmentText) {
  struct Case {
    const char* value;
    int threads;
  };
  // Anything but a whole int gives the default of 2: "3x" has a tail, " 3" starts with a blank,
  // and 4294967296, which is 2 to the 32nd, does not fit an int and must not wrap to 0. A sign is
  // allowed, and 0 and -1 are passed on unchanged.
  const Case cases[] = {
      {nullptr, 2},      {"", 2},   {"abc", 2}, {"3x", 2}, {" 3", 2},  {"99999999999999999999", 2},
      {"4294967296", 2}, {"+3", 3}, {"3", 3},   {"0", 0},  {"-1", -1}, {"16", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engine::ortThreads(c.value), c.threads) << (c.value ? c.value : "unset");
  }
}

TEST(Engine, SpeechThreadsFromTheActiveProcessors) {
  // Half the processors, rounded down, and at least 2: 5 gives 2, 10 gives 5, and 3 would give 1
  // but is raised to 2.
  const std::pair<long, int> cases[] = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {8, 4}, {10, 5}, {64, 32}};
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(Engine::speechThreads(processors), threads) << processors;
  }
}

TEST(Engine, IdleReleaseKeepsTheImageModelWhileAScanRuns) {
  test::TempDir dir;
  auto engine = test::makeEngine(dir / "catalog.sqlite");
  EngineTestAccess::imageEncoder(*engine).embed(prepareImage(Image(64, 64)));
  EngineTestAccess::textEncoder(*engine).embed("kucing", true);
  ASSERT_EQ(engine->loadedModels(), (Engine::LoadedModels{true, true}));

  // Used a moment ago: nothing is idle for an hour.
  engine->releaseIdleModels(3600, 3600);
  EXPECT_EQ(engine->loadedModels(), (Engine::LoadedModels{true, true}));

  // With a limit of 0 seconds both models count as idle, so what keeps the image model below is
  // this flag alone, set here without a real scan.
  IndexerTestAccess::setRunning(engine->indexer(), true);
  engine->releaseIdleModels(0, 0);
  EXPECT_EQ(engine->loadedModels(), (Engine::LoadedModels{true, false}));

  IndexerTestAccess::setRunning(engine->indexer(), false);
  engine->releaseIdleModels(0, 0);
  EXPECT_EQ(engine->loadedModels(), (Engine::LoadedModels{false, false}));

  // Both load again on their next use.
  EXPECT_EQ(EngineTestAccess::textEncoder(*engine).embed("kucing", true).size(), 768u);
  EXPECT_EQ(engine->loadedModels(), (Engine::LoadedModels{false, true}));
}

TEST(Engine, ThumbnailLocationsAndFrames) {
  test::TempDir dir;
  auto engine = test::makeEngine(dir / "catalog.sqlite");
  Catalog& catalog = engine->catalog();
  catalog.trash().upsertVolume("v", "v", std::nullopt);
  // Given out of order, 4 before 0, so that the checks below show frames() sorting by timestamp.
  int64_t video = addItem(catalog, "v", "/v.mp4", Catalog::Kind::video, {frameAt(4, 1), frameAt(0, 2)});
  int64_t bare = addItem(catalog, "v", "/bare.jpg", Catalog::Kind::photo, {});

  Catalog::Item item;
  // No such item is in the catalog: the path is worked out from the id alone and returned even
  // though no file is there.
  item.id = 42;
  EXPECT_EQ(engine->thumbnailPath(item), catalog.thumbsDir() / "42.jpg");
  EXPECT_FALSE(fs::exists(engine->thumbnailPath(item)));

  item.id = video;
  auto frames = engine->frames(item);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].ts, 0);
  EXPECT_EQ(frames[1].ts, 4);
  item.id = bare;
  EXPECT_TRUE(engine->frames(item).empty());

  item.id = video;
  // Makes the query itself fail. frames() must then give an empty list, the same as for an item
  // without frames, and not throw.
  CatalogTestAccess::exec(catalog, "DROP TABLE frames");
  EXPECT_TRUE(engine->frames(item).empty());
}

}  // namespace
}  // namespace quorvin
