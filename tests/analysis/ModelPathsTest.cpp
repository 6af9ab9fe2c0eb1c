// Model and tool locations under a models folder, and the accelerator names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "analysis/Encoders.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using Accelerator = ImageEncoder::Accelerator;
using test::ScopedEnv;

// Clears the three variables that would redirect bench(), so a test sees the default locations
// whatever the shell has set. Make it before calling bench(). Null stands for unset, which differs
// from an empty value: an empty variable makes its tool absent.
struct NoToolVariables {
  ScopedEnv llm{"QUORVIN_LLM", nullptr};
  ScopedEnv server{"QUORVIN_LLAMA_SERVER", nullptr};
  ScopedEnv whisper{"QUORVIN_WHISPER", nullptr};
};

// Sets the mode explicitly, so the umask has no say in whether a tool counts as executable. A
// failed ASSERT here leaves only this helper, and the calling test goes on.
void makeFile(const fs::path& path, mode_t mode) {
  test::writeFile(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(ModelPaths, EmptyFolderGivesOnlyTheRequiredLocations) {
  NoToolVariables env;
  test::TempDir dir;
  fs::path root = dir / "models";
  fs::create_directories(root);
  // The three required paths are returned although none of the files exists, so a missing one
  // shows up only when it is used. The optional ones stay empty unless something is found.
  ModelPaths paths = ModelPaths::bench(root);
  EXPECT_EQ(paths.imageEncoder, root / "siglip2_image.onnx");
  EXPECT_EQ(paths.textEncoder, root / "siglip2_text_q.onnx");
  EXPECT_EQ(paths.tokenizerDir, root / "siglip2_tokenizer");
  EXPECT_FALSE(paths.faceEncoder);
  EXPECT_FALSE(paths.llm);
  EXPECT_FALSE(paths.llamaServer);
  EXPECT_FALSE(paths.whisper);
  EXPECT_FALSE(paths.whisperModel);
}

TEST(ModelPaths, FindsFilesInsideAndToolsBesideTheFolder) {
  NoToolVariables env;
  test::TempDir dir;
  fs::path root = dir / "models";
  makeFile(root / "face_embed.onnx", 0644);
  makeFile(root / "llm/Qwen3-0.6B-Q4_K_M.gguf", 0644);
  makeFile(root / "whisper/ggml-small-q5_1.bin", 0644);
  makeFile(dir / "tools/llama.cpp/build/bin/llama-server", 0755);
  makeFile(dir / "tools/whisper.cpp/build-x64/bin/whisper-cli", 0755);
  // Inside the models folder is the wrong place for the tools.
  makeFile(root / "tools/whisper.cpp/build-x64/bin/whisper-cli", 0755);
  // With a trailing slash, parent_path() of "x/models/" is "x/models" and not "x". A search built
  // on that alone would look for tools inside the models folder and find the misplaced whisper-cli
  // made above.
  for (const fs::path& given : {root, fs::path(root.string() + "/")}) {
    SCOPED_TRACE(given.string());
    ModelPaths paths = ModelPaths::bench(given);
    EXPECT_EQ(paths.faceEncoder, given / "face_embed.onnx");
    EXPECT_EQ(paths.llm, given / "llm/Qwen3-0.6B-Q4_K_M.gguf");
    EXPECT_EQ(paths.whisperModel, given / "whisper/ggml-small-q5_1.bin");
    // Stops the test here if the tool was not found, since the next line dereferences the
    // optional.
    ASSERT_TRUE(paths.llamaServer);
    // Compares the files themselves, not the spelling of their paths, so the way bench() writes
    // the step to the parent folder does not matter.
    EXPECT_TRUE(fs::equivalent(*paths.llamaServer, dir / "tools/llama.cpp/build/bin/llama-server"));
    ASSERT_TRUE(paths.whisper);
    EXPECT_TRUE(fs::equivalent(*paths.whisper, dir / "tools/whisper.cpp/build-x64/bin/whisper-cli"));
  }

  // A whisper tool that cannot be executed is left out; its model is not.
  ASSERT_EQ(::chmod((dir / "tools/whisper.cpp/build-x64/bin/whisper-cli").c_str(), 0644), 0);
  ModelPaths paths = ModelPaths::bench(root);
  EXPECT_FALSE(paths.whisper);
  // Tool and model are judged separately, so a caller has to check both before transcribing.
  EXPECT_TRUE(paths.whisperModel);
  // A folder counts as existing for the other optional files.
  fs::remove(root / "face_embed.onnx");
  fs::create_directories(root / "face_embed.onnx");
  // Only existence counts here, not the file type, unlike the whisper tool, which must also be
  // executable.
  EXPECT_TRUE(ModelPaths::bench(root).faceEncoder);
}

// Both blocks set all three variables, so NoToolVariables is not needed. The default files exist
// throughout, which lets the second block show that a bad value is not replaced by the default.
TEST(ModelPaths, VariablesNameTheToolFilesWithoutFallBack) {
  test::TempDir dir;
  fs::path root = dir / "models";
  makeFile(root / "llm/Qwen3-0.6B-Q4_K_M.gguf", 0644);
  makeFile(dir / "tools/llama.cpp/build/bin/llama-server", 0755);
  makeFile(dir / "tools/whisper.cpp/build-x64/bin/whisper-cli", 0755);
  makeFile(dir / "elsewhere/model.gguf", 0644);
  makeFile(dir / "elsewhere/server", 0755);
  makeFile(dir / "elsewhere/whisper", 0755);
  {
    ScopedEnv llm("QUORVIN_LLM", (dir / "elsewhere/model.gguf").c_str());
    ScopedEnv server("QUORVIN_LLAMA_SERVER", (dir / "elsewhere/server").c_str());
    ScopedEnv whisper("QUORVIN_WHISPER", (dir / "elsewhere/whisper").c_str());
    ModelPaths paths = ModelPaths::bench(root);
    EXPECT_EQ(paths.llm, dir / "elsewhere/model.gguf");
    EXPECT_EQ(paths.llamaServer, dir / "elsewhere/server");
    EXPECT_EQ(paths.whisper, dir / "elsewhere/whisper");
  }
  {
    // Set to places where nothing is (or to nothing): absent, although the
    // default files exist.
    ScopedEnv llm("QUORVIN_LLM", (dir / "nothing.gguf").c_str());
    // An empty value counts as set: it switches the server off instead of bringing back the
    // default location.
    ScopedEnv server("QUORVIN_LLAMA_SERVER", "");
    ScopedEnv whisper("QUORVIN_WHISPER", (dir / "elsewhere/model.gguf").c_str());  // not executable
    ModelPaths paths = ModelPaths::bench(root);
    EXPECT_FALSE(paths.llm);
    EXPECT_FALSE(paths.llamaServer);
    EXPECT_FALSE(paths.whisper);
  }
}

TEST(ModelPaths, ExplicitConstructorSetsFieldsByName) {
  // Every argument is a different word, so two swapped parameters of the same type would be
  // noticed.
  ModelPaths p("img", "txt", "tok", "face", "llm", "server", "whisper", "wmodel");
  EXPECT_EQ(p.imageEncoder, "img");
  EXPECT_EQ(p.textEncoder, "txt");
  EXPECT_EQ(p.tokenizerDir, "tok");
  EXPECT_EQ(p.faceEncoder, fs::path("face"));
  EXPECT_EQ(p.llm, fs::path("llm"));
  EXPECT_EQ(p.llamaServer, fs::path("server"));
  EXPECT_EQ(p.whisper, fs::path("whisper"));
  EXPECT_EQ(p.whisperModel, fs::path("wmodel"));
  // The last five parameters may be left out, and their fields are then empty.
  ModelPaths q("img", "txt", "tok");
  EXPECT_FALSE(q.faceEncoder || q.llm || q.llamaServer || q.whisper || q.whisperModel);
}

TEST(Accelerator, NamesAndComputeUnits) {
  struct Case {
    const char* name;
    Accelerator accelerator;
    std::optional<int> units;
  };
  // Names must convert both ways. cpu has no compute units, because that choice leaves Core ML
  // alone even when a package is present.
  for (Case c : {Case{"cpu", Accelerator::cpu, std::nullopt}, Case{"ane", Accelerator::ane, 3},
                 Case{"gpu", Accelerator::gpu, 1}, Case{"all", Accelerator::all, 2}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImageEncoder::acceleratorNamed(c.name), c.accelerator);
    EXPECT_EQ(ImageEncoder::rawValue(c.accelerator), c.name);
    EXPECT_EQ(ImageEncoder::computeUnits(c.accelerator), c.units);
  }
  // Matching is exact: other capitals or a trailing space make a name unknown. The result is then
  // an empty optional, which is distinct from cpu.
  for (const char* other : {"", "CPU", "Gpu", "gpu ", "metal", "cuda"}) {
    EXPECT_FALSE(ImageEncoder::acceleratorNamed(other)) << other;
  }
}

TEST(Accelerator, ReadFromTheEnvironmentEachTime) {
  {
    ScopedEnv unset("QUORVIN_ACCEL", nullptr);
    EXPECT_EQ(ImageEncoder::acceleratorFromEnvironment(), Accelerator::cpu);
  }
  struct Case {
    const char* value;
    Accelerator want;
  };
  // An unknown or empty value quietly becomes cpu, so a misspelt name causes no error.
  for (Case c : {Case{"", Accelerator::cpu}, Case{"GPU", Accelerator::cpu}, Case{"neural", Accelerator::cpu},
                 Case{"gpu", Accelerator::gpu}, Case{"ane", Accelerator::ane}, Case{"all", Accelerator::all}}) {
    // Lives for one round only, so the variable changes between calls. A value remembered from the
    // first call would fail at "gpu".
    ScopedEnv set("QUORVIN_ACCEL", c.value);
    EXPECT_EQ(ImageEncoder::acceleratorFromEnvironment(), c.want) << c.value;
  }
}

}  // namespace
}  // namespace quorvin
