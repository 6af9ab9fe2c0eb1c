#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvin::test {

// Gathers what a watcher delivers and lets a test wait for it.
// Lock: mutex guards batches.
class BatchCollector {
 public:
  using Paths = std::vector<std::filesystem::path>;

  void add(const Paths& batch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(batch);
    }
    changed_.notify_all();
  }
  // A handler for the watcher under test.
  std::function<void(const Paths&)> handler() {
    return [this](const Paths& batch) { add(batch); };
  }

  // Waits until the path has been delivered (a generous bound only guards
  // against a hang); true when it was.
  bool waitFor(const std::filesystem::path& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holds(path); });
  }

  std::vector<Paths> batches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  // Every path delivered so far, once each.
  std::set<std::filesystem::path> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::filesystem::path> paths;
    for (const auto& batch : batches_) paths.insert(batch.begin(), batch.end());
    return paths;
  }
  size_t batchCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_.size();
  }

 private:
  bool holds(const std::filesystem::path& path) const {
    for (const auto& batch : batches_) {
      for (const auto& p : batch) {
        if (p == path) return true;
      }
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Paths> batches_;
};

}  // namespace quorvin::test
