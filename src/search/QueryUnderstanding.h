#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/CatalogRecords.h"
#include "platform/Mutex.h"

namespace quorvin {

// Splits a search text into six slots through a local language-model server
// on 127.0.0.1, found on its port or launched in its own session, and keeps
// every answer in a cache persisted as "llm_cache.json".
// Lock: `lock_` guards `cache_`; `ready_` is atomic; `process_` and the
// server loop belong to the background thread, whose sleeps `stopLock_` and
// `wake_` end early at destruction.
class QueryUnderstanding {
 public:
  // What must be visible: who or what, clothing, place, activity, time or
  // light, and "photo" or "video" when the user wrote such a word.
  struct Understanding {
    std::string s;  // who or what is shown ("siapa"), e.g. a person or an object
    std::string o;  // the clothing worn ("outfit")
    std::string l;  // the setting or place ("latar")
    std::string a;  // what is being done ("aktivitas")
    std::string w;  // the time of day or the light ("waktu")
    std::string k;  // the kind asked for as its raw value ("photo", "video"), else ""

    bool operator==(const Understanding&) const = default;

    // The kind whose raw value is k; absent for "" and any other text.
    std::optional<CatalogRecords::Kind> kind() const;
    // The non-empty slots among s, o, l, a, w with their labels
    // "siapa", "outfit", "latar", "aktivitas", "waktu".
    std::vector<std::pair<std::string, std::string>> aspects() const;
    // At least two aspects, and a person in s, or clothing, or an activity.
    bool isSceneWithPerson() const;
    // One sentence of the slots in the order s, o, a, l, w.
    std::string canonical() const;

    // {"s":…,"o":…,"l":…,"a":…,"w":…,"k":…}
    nlohmann::ordered_json toJSON() const;
    // Absent unless value is an object holding all six keys as strings.
    static std::optional<Understanding> fromJSON(const nlohmann::json& value);
  };

  // How long to wait. The defaults are the agent's.
  struct Timings {
    std::chrono::milliseconds retry{15000};           // between attempts while not ready
    std::chrono::milliseconds pollInterval{500};      // between probes of a launched server
    int polls = 120;                                  // probes per launch
    std::chrono::milliseconds probeTimeout{1000};     // one "/health" probe
    std::chrono::milliseconds requestTimeout{30000};  // one chat request
  };

  // Loads the cache from cacheDir/"llm_cache.json" (empty when missing or
  // not valid) and starts looking for the server in the background.
  QueryUnderstanding(std::optional<std::filesystem::path> model, std::optional<std::filesystem::path> llamaServer,
                     const std::filesystem::path& cacheDir, int port, Timings timings);
  // With the agent's timings.
  QueryUnderstanding(std::optional<std::filesystem::path> model, std::optional<std::filesystem::path> llamaServer,
                     const std::filesystem::path& cacheDir, int port);
  // Ends the background loop. A server this object launched keeps running.
  ~QueryUnderstanding();
  QueryUnderstanding(const QueryUnderstanding&) = delete;
  QueryUnderstanding& operator=(const QueryUnderstanding&) = delete;

  // True once the server answered "/health" with 200; never false again.
  bool ready() const { return ready_.load(); }
  int port() const { return port_; }

  // The cached record of the text, else one request to the server when it is
  // ready; absent when nothing could be had. Blocks for the request.
  std::optional<Understanding> understand(std::string_view text);
  // The cached record of the text, without any request.
  std::optional<Understanding> cached(std::string_view text) const;

  // False for a single word holding a digit ("2019", "IMG_0042"): such a
  // text is never sent to the model nor looked up in the cache.
  static bool isUnderstandable(std::string_view text);
  // The cache key, which is also the text the model is given: lowercased,
  // white space collapsed to single spaces, trimmed, and cut to at most
  // kMaxKeyBytes (after the last whole word that fits, else after the last
  // whole character).
  static std::string key(std::string_view text);
  static constexpr size_t kMaxKeyBytes = 512;
  // The record without the slots that neither the query nor its normalised
  // form supports; s becomes the normalised text when nothing is left.
  static Understanding pruned(const Understanding& u, std::string_view query, std::string_view normalized);
  // The caption embedded for one aspect.
  static std::string prompt(std::string_view label, std::string_view text);

  static const std::string& systemPrompt();
  static const std::vector<std::pair<std::string, Understanding>>& fewshot();
  static const nlohmann::ordered_json& schema();
  // The body of the chat request for a cache key.
  static nlohmann::ordered_json requestBody(const std::string& key);
  // Server threads for a number of active processors: 2 below 4, else half.
  static int threadCount(long activeProcessors);

 private:
  void serverLoop();
  void start();
  bool alive() const;
  void reapServer();
  // Sleeps for the duration; false when the object is being destroyed.
  bool sleepFor(std::chrono::milliseconds duration);
  void save(const std::map<std::string, Understanding>& snapshot) const;

  std::atomic<bool> ready_{false};
  const int port_;
  const std::optional<std::filesystem::path> model_;
  const std::optional<std::filesystem::path> llamaServer_;
  const Timings timings_;
  std::optional<pid_t> process_;  // the server this object launched last, until reaped
  std::map<std::string, Understanding> cache_ QUORVIN_GUARDED_BY(lock_);
  const std::filesystem::path cachePath_;
  bool keepFile_ = false;  // the file was too large to read: it is never written over
  mutable Mutex lock_;

  Mutex stopLock_;
  std::condition_variable wake_;
  bool stopping_ QUORVIN_GUARDED_BY(stopLock_) = false;
  std::thread loop_;
};

}  // namespace quorvin
