/*
 * Works out where the models and helper tools lie, starting from a models folder and three
 * environment variables. Paths are composed first and the optional ones are then tested on disk,
 * so an absent optional tells the caller that the feature's file was not there at that moment.
 */
#include "analysis/ModelPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Copies the text, because later changes to the environment may invalidate getenv's pointer. A
// variable set to nothing still counts as set and replaces the default.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool somethingExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  // Directories can pass the X_OK test too, hence the regular-file check first.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The parameters put llm and llamaServer before the whisper pair, unlike the members. All five
// optionals share one type, so swapped arguments compile silently.
ModelPaths::ModelPaths(fs::path imageEncoder, fs::path textEncoder, fs::path tokenizerDir,
                       std::optional<fs::path> faceEncoder, std::optional<fs::path> llm,
                       std::optional<fs::path> llamaServer, std::optional<fs::path> whisper,
                       std::optional<fs::path> whisperModel)
    : imageEncoder(std::move(imageEncoder)),
      textEncoder(std::move(textEncoder)),
      tokenizerDir(std::move(tokenizerDir)),
      faceEncoder(std::move(faceEncoder)),
      whisper(std::move(whisper)),
      whisperModel(std::move(whisperModel)),
      llm(std::move(llm)),
      llamaServer(std::move(llamaServer)) {}

ModelPaths ModelPaths::bench(const fs::path& root) {
  auto llmValue = environmentValue("QUORVIN_LLM");
  auto serverValue = environmentValue("QUORVIN_LLAMA_SERVER");
  auto whisperValue = environmentValue("QUORVIN_WHISPER");
  // "models/" and "models" have the same parent folder.
  fs::path folder = root.has_filename() ? root : root.parent_path();
  // For "/data/models/" the folder is "/data/models" and this gives "/data".
  fs::path beside = folder.parent_path();

  fs::path llm = llmValue ? fs::path(*llmValue) : root / "llm/Qwen3-0.6B-Q4_K_M.gguf";
  fs::path server = serverValue ? fs::path(*serverValue) : beside / "tools/llama.cpp/build/bin/llama-server";
  fs::path whisper = whisperValue ? fs::path(*whisperValue) : beside / "tools/whisper.cpp/build-x64/bin/whisper-cli";
  fs::path whisperModel = root / "whisper/ggml-small-q5_1.bin";
  fs::path face = root / "face_embed.onnx";

  ModelPaths paths;
  paths.imageEncoder = root / "siglip2_image.onnx";
  paths.textEncoder = root / "siglip2_text_q.onnx";
  paths.tokenizerDir = root / "siglip2_tokenizer";
  // An override that fails its check leaves the field absent; the default location is not tried
  // instead.
  if (somethingExists(face)) paths.faceEncoder = face;
  if (somethingExists(llm)) paths.llm = llm;
  if (somethingExists(server)) paths.llamaServer = server;
  if (isExecutableFile(whisper)) paths.whisper = whisper;
  if (somethingExists(whisperModel)) paths.whisperModel = whisperModel;
  return paths;
}

}  // namespace quorvin
