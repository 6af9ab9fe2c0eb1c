#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace quorvin {

// The opt-in usage statistics, kept per local calendar day in "stats.json":
// how often named events happened and, when the user also allows it, which
// search texts were typed and whether a result of them was used. Nothing is
// counted without consent; refusing erases everything.
// Lock: `lock_` guards days_, dirty_, consent_ and includeQueries_;
// `saveLock_` keeps saves in the order their copies were taken.
class UsageStats {
 public:
  // Where the day keys come from.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An event name counts when it has at most this many characters...
  static constexpr size_t kEventCharacters = 60;
  // ...and bytes.
  static constexpr size_t kEventBytes = 4 * kEventCharacters;
  // Distinct event names kept per day; further new names that day are dropped.
  static constexpr size_t kEventsPerDay = 300;
  // A search text keeps at most this many characters...
  static constexpr size_t kQueryCharacters = 100;
  // ...and bytes.
  static constexpr size_t kQueryBytes = 4 * kQueryCharacters;
  // Distinct search texts kept per day.
  static constexpr size_t kQueriesPerDay = 300;
  // A larger "stats.json" counts as unreadable (a full day takes about 200 KB).
  static constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

  // Reads the days stored at `path` unless the user refused; after a refusal
  // it starts empty and the next save also empties the file.
  UsageStats(std::filesystem::path path, std::optional<bool> consent, bool includeQueries,
             Clock clock = std::chrono::system_clock::now);

  // true: the user agreed; false: refused; absent: not asked yet.
  std::optional<bool> consent() const QUORVIN_EXCLUDES(lock_);
  // Search texts are recorded.
  bool includeQueries() const QUORVIN_EXCLUDES(lock_);

  // Adds n to today's count of the event, with consent, when n > 0 and the
  // name holds only letters, marks, digits, ".", "-" and "_".
  void note(const std::string& event, int64_t n) QUORVIN_EXCLUDES(lock_);
  // Counts a search for the normalised text, with consent and queries allowed.
  void noteQuery(const std::string& query, int64_t results) QUORVIN_EXCLUDES(lock_);
  // Counts a result of today's search for the text as used.
  void noteUsed(const std::string& query) QUORVIN_EXCLUDES(lock_);
  // Records the user's choice: a refusal erases every day, agreeing without
  // queries drops the stored texts.
  void setConsent(bool consent, bool queries) QUORVIN_EXCLUDES(lock_);
  // Every stored day in date order: {"day", "counts", "queries"}.
  nlohmann::ordered_json preview() const QUORVIN_EXCLUDES(lock_);
  // The same for the days before today.
  nlohmann::ordered_json outbox() const QUORVIN_EXCLUDES(lock_);
  // Forgets the given days.
  void markSent(const std::vector<std::string>& days) QUORVIN_EXCLUDES(lock_);
  // Writes "stats.json" whole when something changed since the last save.
  // A failed write is ignored; the next change writes everything again.
  void saveIfNeeded() QUORVIN_EXCLUDES(lock_, saveLock_);

 private:
  // One day's statistics: the members "c" and "q", and any other member the
  // file held, kept as read.
  struct Day {
    std::map<std::string, int64_t> counts;
    // [searches, searches without a used result]; an entry of fewer than
    // two numbers (an edited file) is kept and never counted.
    std::map<std::string, std::vector<int64_t>> queries;
    nlohmann::json others = nlohmann::json::object();
  };
  using Days = std::map<std::string, Day>;

  static Days parsedDays(const nlohmann::json& file);
  static nlohmann::json fileJSON(const Days& days);
  static nlohmann::ordered_json dayObject(const std::string& key, const Day& day);
  std::string today() const;

  const std::filesystem::path path_;
  const Clock clock_;
  mutable Mutex lock_;
  Mutex saveLock_;
  Days days_ QUORVIN_GUARDED_BY(lock_);
  bool dirty_ QUORVIN_GUARDED_BY(lock_) = false;
  std::optional<bool> consent_ QUORVIN_GUARDED_BY(lock_);
  bool includeQueries_ QUORVIN_GUARDED_BY(lock_);
};

}  // namespace quorvin
