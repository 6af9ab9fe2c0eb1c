#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvin {

// Copies the first audio track of a media file into a 16 kHz mono 16-bit
// WAV file.
class AudioExtractor {
 public:
  // Creates `destination` as a new file with mode 0600 (an existing file or
  // link there is left alone and the call throws) and writes at most the
  // first maxSeconds of audio (maxSeconds <= 0: all of it, up to what a WAV
  // header can state). True when at least one audio byte was written; false
  // when the source has no audio track or its audio is empty. Throws when
  // the source cannot be opened or decoded, a deadline passes, or the file
  // cannot be created or written.
  static bool wav16k(const std::filesystem::path& source, const std::filesystem::path& destination, double maxSeconds);

  // The largest audio byte count a WAV header can state.
  static constexpr uint32_t kMaxDataBytes = 4294967258u;

 private:
  // The 44-byte RIFF header for n audio bytes (n <= kMaxDataBytes).
  static std::array<uint8_t, 44> wavHeader(uint32_t dataBytes);
  // Writes the WAV to an open file; returns the audio bytes written, 0 when
  // there was no audio.
  static int64_t writeWav(const std::filesystem::path& source, int fd, double maxSeconds);

  friend class SpeechRecognizer;
  friend struct SpeechTestAccess;
};

// Turns a video's speech into its distinct words through the whisper.cpp
// command-line tool, run once per video with a time-out. Holds only constant
// values; safe to use from several threads.
class SpeechRecognizer {
 public:
  static constexpr std::chrono::milliseconds kDefaultToolTimeout = std::chrono::minutes(5);

  // Absent when either location is missing, the tool is not a regular
  // executable file, or nothing exists at the model's location. The tool
  // may run for toolTimeout plus two seconds per second of audio.
  static std::optional<SpeechRecognizer> create(const std::optional<std::filesystem::path>& binary,
                                                const std::optional<std::filesystem::path>& model, int threads,
                                                std::chrono::milliseconds toolTimeout = kDefaultToolTimeout);

  // The distinct lower-case words of the first 900 s of speech, in order of
  // first appearance (at most 400), joined by single spaces. The empty text
  // when nothing was heard, the video has no audio, or the transcription
  // failed (the audio could not be read, the tool could not start, crashed,
  // exited with another status than 0 or ran out of time).
  std::string transcribe(const std::filesystem::path& video) const;

  // The tool is still an executable file and the model still there, as
  // create() found them.
  bool toolAndModelPresent() const;

  const std::filesystem::path& binary() const { return binary_; }
  const std::filesystem::path& model() const { return model_; }

 private:
  static bool usable(const std::filesystem::path& binary, const std::filesystem::path& model);

  SpeechRecognizer(std::filesystem::path binary, std::filesystem::path model, int threads,
                   std::chrono::milliseconds toolTimeout);

  std::filesystem::path binary_;
  std::filesystem::path model_;
  int threads_;
  std::chrono::milliseconds toolTimeout_;
};

}  // namespace quorvin
