/*
 * Measures how fast and how faithfully each accelerator embeds thumbnails, and picks one for the
 * next start. A timer on the loop leads to a check, which asks for a measurement; that runs on the
 * work queue, writes a final result to the bench file and posts the answers back to the loop. The
 * file's presence ends the schedule, so a result that is not final, or could not be written, leads
 * to another check later. The CPU goes first because its embeddings and rate are the yardstick for
 * the rest.
 */
#include "agent/EncoderBench.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent/Upkeep.h"
#include "analysis/Encoders.h"
#include "analysis/MediaPreprocess.h"
#include "http/AgentState.h"
#include "indexer/Indexer.h"
#include "platform/CalendarDate.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/PlainText.h"
#include "platform/ThreadPriority.h"
#include "search/Engine.h"

namespace quorvin {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Accelerator = ImageEncoder::Accelerator;
using Clock = std::chrono::steady_clock;

namespace {

// The processor architecture this agent was built for.
constexpr const char* kBuildArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// An encoder that gave up its accelerator and computes on the CPU.
class FellBack : public std::runtime_error {
 public:
  explicit FellBack(const std::string& reason) : std::runtime_error("fell back to the CPU: " + reason) {}
};

// Turns a silent change to the CPU into a failure, so that CPU speed is not recorded under another
// accelerator's name.
void throwIfFellBack(const ImageEncoder& encoder) {
  if (auto reason = encoder.fallbackReason()) throw FellBack(*reason);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Halves away from zero.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

struct Measurement {
  double rate = 0;  // images per second
  double load = 0;  // seconds from creation to the end of the warm-up
  std::vector<std::vector<float>> outputs;
};

// Embeds every image with kBenchInFlight threads of its own; an embedding
// that throws stays empty.
std::vector<std::vector<float>> embedAll(ImageEncoder& encoder, const std::vector<PreparedImage>& images) {
  // Sized before the threads start and not resized while they run: each thread writes only to the
  // indexes it claimed, so no lock is needed.
  std::vector<std::vector<float>> outputs(images.size());
  std::atomic<size_t> next{0};
  const size_t threads = std::min<size_t>(kBenchInFlight, images.size());
  std::vector<std::jthread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "quorvin.bench");
      lowerCurrentThreadPriority(ThreadPriority::utility);
      // fetch_add hands out each index once, so a slow image holds up one thread while the others
      // go on.
      for (size_t i; (i = next.fetch_add(1)) < images.size();) {
        try {
          outputs[i] = encoder.embed(images[i]);
        } catch (const std::exception&) {
          // Its agreement is 0: this accelerator cannot be chosen.
        }
      }
    });
  }
  // Destroying the jthreads joins them. Without this the vector could be returned, and the
  // caller's clock read, while embeddings are still being written.
  workers.clear();
  return outputs;
}

// Throws what creating the encoder or its warm-up throws, and FellBack.
Measurement measure(Accelerator accelerator, const fs::path& model, const fs::path& cacheDir,
                    const std::vector<PreparedImage>& images) {
  // `images` must not be empty, as the first one serves as the warm-up. Fallback is checked after
  // creation, after the warm-up and after the timed run, because it may come at any of these
  // stages. The warm-up counts as load time and stays out of the rate.
  Measurement m;
  const Clock::time_point t0 = Clock::now();
  ImageEncoder encoder(model, kBenchThreads, accelerator, cacheDir);
  throwIfFellBack(encoder);
  encoder.embed(images.front());
  throwIfFellBack(encoder);
  m.load = secondsSince(t0);
  const Clock::time_point t1 = Clock::now();
  m.outputs = embedAll(encoder, images);
  // Wall-clock throughput over all threads: 32 images in 4 seconds give 8 per second.
  m.rate = static_cast<double>(images.size()) / secondsSince(t1);
  throwIfFellBack(encoder);
  return m;
}

// The smallest dot product of an image's two embeddings over their common
// length; 0 for an empty one, and when no image is in both.
double agreement(const std::vector<std::vector<float>>& outputs, const std::vector<std::vector<float>>& reference) {
  const size_t common = std::min(outputs.size(), reference.size());
  if (common == 0) return 0;
  double lowest = 0;
  for (size_t i = 0; i < common; ++i) {
    const size_t length = std::min(outputs[i].size(), reference[i].size());
    float dot = 0;
    for (size_t k = 0; k < length; ++k) dot += outputs[i][k] * reference[i][k];
    // The first image sets the value, because starting from 0 would hide every positive minimum.
    // Dots of 0.9995 and 0.9970 give 0.9970, so a single poor image is enough to fail the
    // threshold.
    lowest = i == 0 ? dot : std::min<double>(lowest, dot);
  }
  return lowest;
}

bool somethingAt(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

EncoderBenchPlaces benchPlaces(const AgentState& state) {
  return {state.engine->catalog().thumbsDir(), state.modelsRoot, state.dataFolder() / "coreml-cache"};
}

std::vector<fs::path> benchThumbnails(const fs::path& thumbsDir, int n) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(thumbsDir, ec);
  // The error code ends the loop as the end of the folder does, keeping the files found so far. A
  // name passes when its stem is a number: "12.jpg" does, "cover.jpg" does not.
  for (; !ec && it != fs::directory_iterator() && static_cast<int>(files.size()) < n; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() == ".jpg" && parseInteger(file.stem().string())) files.push_back(file);
  }
  return files;
}

json benchEncoders(const EncoderBenchPlaces& places, int n) {
  std::vector<PreparedImage> images;
  for (const fs::path& file : benchThumbnails(places.thumbsDir, n)) {
    try {
      images.push_back(prepareImage(file));
    } catch (const std::exception&) {
      // Measured without it.
    }
  }
  // The answer still carries "use", so readers find a choice, while "error" keeps it from being
  // stored as final.
  if (static_cast<int>(images.size()) < kBenchFewestImages) return {{"error", kTooFewThumbnails}, {"use", "cpu"}};

  const fs::path model = places.modelsRoot / "siglip2_image.onnx";
  const bool packaged = somethingAt(places.modelsRoot / "siglip2_image.mlpackage");
  // The CPU must stay first: the later entries are compared with its outputs and rate.
  std::vector<Accelerator> tried{Accelerator::cpu};
  if (packaged) tried.push_back(Accelerator::gpu);

  json results = json::array();
  std::vector<std::vector<float>> reference;
  double cpuRate = 0;
  std::optional<Accelerator> choice;
  double choiceRate = 0;
  for (Accelerator accelerator : tried) {
    const std::string name(ImageEncoder::rawValue(accelerator));
    Measurement m;
    try {
      m = measure(accelerator, model, places.cacheDir, images);
    } catch (const std::exception& e) {
      // Not logged: the measurement's answer lists the accelerator with its error.
      results.push_back({{"acc", name}, {"error", e.what()}});
      continue;
    }
    if (accelerator == Accelerator::cpu) {
      reference = m.outputs;
      cpuRate = m.rate;
    }
    const double cos = agreement(m.outputs, reference);
    // Rounding is for the answer only; the choice uses the exact values. An agreement of 0.99796
    // is listed as 0.998 and still fails the 0.998 limit.
    results.push_back({{"acc", name},
                       {"img_per_s", rounded(m.rate, 10)},
                       {"load_s", rounded(m.load, 10)},
                       {"cos_min", rounded(cos, 10'000)}});
    if (accelerator != Accelerator::cpu && outranks(cos, m.rate, cpuRate, choiceRate)) {
      choice = accelerator;
      choiceRate = m.rate;
    }
  }
  return {{"at", internetTime(std::time(nullptr))},
          {"arch", kBuildArchitecture},
          {"images", images.size()},
          {"coreml", packaged},
          {"results", std::move(results)},
          {"use", ImageEncoder::rawValue(choice.value_or(Accelerator::cpu))}};
}

bool outranks(double cos, double rate, double cpuRate, double chosenRate) {
  // With the CPU at 10 images per second, a rate of 9.5 and agreement 0.999 pass, while 8.5 is too
  // slow. The last comparison is strict, so on a tie the earlier choice stays.
  return cos >= kBenchMinAgreement && rate >= kBenchMinSpeed * cpuRate && rate > chosenRate;
}

bool isFinalBenchResult(const json& result) {
  if (!result.is_object() || result.contains("error")) return false;
  // With the package there, the result is final even if the GPU failed: its error sits inside an
  // element of "results", not at the top level. Without the package, a CPU element with a rate is
  // required.
  if (result.value("coreml", false) == true) return true;
  for (const json& element : result.value("results", json::array())) {
    if (element.value("acc", "") == "cpu" && element.contains("img_per_s")) return true;
  }
  return false;
}

EncoderBench::EncoderBench(EventLoop& loop, WorkQueue& queue, EncoderBenchPlaces places, fs::path benchFile)
    : loop_(loop), queue_(queue), places_(std::move(places)), benchFile_(std::move(benchFile)) {}

void EncoderBench::run(Then then) {
  // The new caller is added first, so a size of 1 means that nothing was running and this call
  // must start the measurement.
  waiting_.push_back(std::move(then));
  // One measurement at a time: a second would skew the first one's rates.
  if (waiting_.size() > 1) return;
  // The object must be owned by a shared_ptr; `self` keeps it alive through the queue and the loop
  // until the answers are given.
  queue_.post([self = shared_from_this()] {
    json result = benchEncoders(self->places_, kBenchImages);
    if (isFinalBenchResult(result)) {
      try {
        // Written before the answers are posted, because the scheduled check looks for the file
        // when its answer arrives.
        writeFileAtomically(self->benchFile_, result.dump(2));
      } catch (const std::exception&) {
        // The file stays missing, so the scheduled check measures again.
      }
    }
    const json use = result.value("use", json("cpu"));
    log("ukur model gambar: pakai " + (use.is_string() ? use.get<std::string>() : std::string("cpu")) +
        " mulai start berikutnya");
    // Back on the loop's thread, the only one that touches `waiting_`.
    self->loop_.post([self, result = std::move(result)] {
      std::vector<Then> waiting;
      // Emptied before answering, so an answer that calls run() starts a fresh measurement and
      // does not alter the list being walked.
      waiting.swap(self->waiting_);
      for (const Then& answer : waiting) answer(result);
    });
  });
}

AgentState::EncoderMeasurement encoderMeasurement(AgentState& state) {
  // The returned function owns the bench. Callers share a running measurement only through the
  // same function or its copies, since each call here makes a separate waiting list.
  auto bench = std::make_shared<EncoderBench>(state.loop, *state.utilityWork, benchPlaces(state), state.benchFile);
  return [bench](EncoderBench::Then then) { bench->run(std::move(then)); };
}

void encoderBenchCheck(AgentState& state, const std::function<void(double seconds)>& again) {
  if (somethingAt(state.benchFile)) return;
  if (state.engine->indexer().isScanning()) {
    again(kBenchScanDelay);
    return;
  }
  state.measureEncoders([&state, again](const json& result) {
    // A final result whose file could not be written is retried as well. `state` is held by
    // reference and must outlive the pending answer.
    if (!isFinalBenchResult(result) || !somethingAt(state.benchFile)) again(kBenchRetryDelay);
  });
}

void scheduleEncoderBench(AgentState& state, double seconds) {
  // Each check schedules at most one successor, and the chain stops once `again` is not called.
  state.loop.postAfter(loopDelay(seconds), [&state] {
    encoderBenchCheck(state, [&state](double next) { scheduleEncoderBench(state, next); });
  });
}

}  // namespace quorvin
