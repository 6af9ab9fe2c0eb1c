#pragma once

#include <filesystem>
#include <optional>

namespace quorvin {

// Where the models and tools are found.
struct ModelPaths {
  std::filesystem::path imageEncoder;
  std::filesystem::path textEncoder;
  std::filesystem::path tokenizerDir;
  std::optional<std::filesystem::path> faceEncoder;
  std::optional<std::filesystem::path> whisper;
  std::optional<std::filesystem::path> whisperModel;
  std::optional<std::filesystem::path> llm;
  std::optional<std::filesystem::path> llamaServer;

  ModelPaths() = default;
  ModelPaths(std::filesystem::path imageEncoder, std::filesystem::path textEncoder, std::filesystem::path tokenizerDir,
             std::optional<std::filesystem::path> faceEncoder = std::nullopt,
             std::optional<std::filesystem::path> llm = std::nullopt,
             std::optional<std::filesystem::path> llamaServer = std::nullopt,
             std::optional<std::filesystem::path> whisper = std::nullopt,
             std::optional<std::filesystem::path> whisperModel = std::nullopt);

  // The locations under the models folder `root` (tools beside it), with
  // QUORVIN_LLM, QUORVIN_LLAMA_SERVER and QUORVIN_WHISPER naming their files
  // directly. The three required ones are always set; an optional one only
  // when something exists there (the whisper tool: an executable file).
  static ModelPaths bench(const std::filesystem::path& root);
};

}  // namespace quorvin
