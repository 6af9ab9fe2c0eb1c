#pragma once

// The failure rules shared across the layers, each written once. A failure
// either ends the operation (the exception goes on to where an answer is
// made) or is folded into an answer by one of these rules; a catch written
// by hand says in one line why nothing is logged.

#include <cstddef>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "platform/Mutex.h"
#include "platform/UnreadableFile.h"

namespace quorvin {

// Says each cause of a repeated failure once: the first failure of a cause
// logs "<what>: <cause>", later ones of the same cause log nothing, so a
// failure met on every file logs one line, not one per file. After
// kMostCauses distinct causes nothing more is said. Safe from any thread.
// Lock: lock_ guards seen_.
class FailureNote {
 public:
  static constexpr size_t kMostCauses = 32;

  explicit FailureNote(std::string what) : what_(std::move(what)) {}
  FailureNote(const FailureNote&) = delete;
  FailureNote& operator=(const FailureNote&) = delete;

  // Logs the cause unless it was said already; true when it was logged now.
  bool say(const std::string& cause) QUORVIN_EXCLUDES(lock_);

 private:
  const std::string what_;
  Mutex lock_;
  std::set<std::string> seen_ QUORVIN_GUARDED_BY(lock_);
};

// A reader that fails gives absent and one log line: what `read` gives, or
// the empty value of its type when it throws, the failure said through
// `note` once per cause. An UnreadableFileError goes on: the file itself is
// at fault, and the caller records it.
template <class Read>
auto readOrEmpty(FailureNote& note, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const UnreadableFileError&) {
    throw;
  } catch (const std::exception& error) {
    note.say(error.what());
    return {};
  }
}

}  // namespace quorvin
