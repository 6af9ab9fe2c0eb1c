#pragma once

// The image-encoder accelerator measurement: item thumbnails embedded by each
// accelerator the machine may have, compared with the CPU for speed and
// agreement, and the choice kept in "encoder-bench.json" for the next start.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/AgentState.h"
#include "platform/EventLoop.h"
#include "platform/WorkQueue.h"

namespace quorvin {

inline constexpr int kBenchImages = 32;
inline constexpr int kBenchFewestImages = 8;
inline constexpr int kBenchThreads = 2;
inline constexpr int kBenchInFlight = 4;
inline constexpr double kBenchMinAgreement = 0.998;
inline constexpr double kBenchMinSpeed = 0.9;  // of the CPU's images per second

// Seconds before the scheduled checks.
inline constexpr double kBenchFirstDelay = 300;
inline constexpr double kBenchScanDelay = 600;
inline constexpr double kBenchRetryDelay = 1800;

inline constexpr const char* kTooFewThumbnails = "belum cukup thumbnail untuk diukur";

// Where a measurement finds what it measures.
struct EncoderBenchPlaces {
  std::filesystem::path thumbsDir;   // the catalog's thumbnails
  std::filesystem::path modelsRoot;  // "siglip2_image.onnx", and the package beside it
  std::filesystem::path cacheDir;    // the accelerated models' compile cache
};

// The places of the agent's engine and data folder.
EncoderBenchPlaces benchPlaces(const AgentState& state);

// The item thumbnails ("<id>.jpg") among the folder's entries, in listing
// order, at most n.
std::vector<std::filesystem::path> benchThumbnails(const std::filesystem::path& thumbsDir, int n);

// Measures the CPU and, when the package is there, "gpu" on up to n item
// thumbnails; blocks. An accelerator that gives up and computes on the CPU
// is a failure element, never the choice.
nlohmann::ordered_json benchEncoders(const EncoderBenchPlaces& places, int n);

// Whether an accelerator other than the CPU, measured at `rate` images per
// second with agreement `cos`, takes the choice from the one chosen so far
// at `chosenRate` (0: none yet).
bool outranks(double cos, double rate, double cpuRate, double chosenRate);

// Whether the result is kept and ends the schedule: it carries no "error",
// and the package was there or the CPU was measured.
bool isFinalBenchResult(const nlohmann::ordered_json& result);

// Runs one measurement at a time on the queue: a caller who asks while one
// runs gets that one's result. Keeps a final result in the bench file
// (replacing it whole), logs the choice, then answers every caller on the loop.
// Lock: none; run() and the answers happen on the loop's thread only.
class EncoderBench : public std::enable_shared_from_this<EncoderBench> {
 public:
  using Then = std::function<void(const nlohmann::ordered_json& result)>;

  EncoderBench(EventLoop& loop, WorkQueue& queue, EncoderBenchPlaces places, std::filesystem::path benchFile);

  void run(Then then);

 private:
  EventLoop& loop_;
  WorkQueue& queue_;
  const EncoderBenchPlaces places_;
  const std::filesystem::path benchFile_;
  std::vector<Then> waiting_;  // not empty while a measurement runs
};

// The agent's measurement (state.measureEncoders) over the state's utility queue.
AgentState::EncoderMeasurement encoderMeasurement(AgentState& state);

// The scheduled check, on the main loop: nothing once the bench file exists;
// while a scan runs, `again` in 600 s; otherwise a measurement, and `again` in
// 1800 s unless its result was final.
void encoderBenchCheck(AgentState& state, const std::function<void(double seconds)>& again);
// Runs the scheduled check `seconds` from now on the main loop, its `again`
// scheduling the next one.
void scheduleEncoderBench(AgentState& state, double seconds);

}  // namespace quorvin
