#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Files.h"
#include "platform/Mutex.h"

namespace quorvin {

// The files whose reading killed or hung their reader, or that the agent was
// reading when it stopped, each with the size and modification time it had
// then: such a file is not read again until either changes. The record is
// "unreadable.tsv" in the data folder, rewritten whole on each addition
// (additions are rare). While a file is read it is noted in the journal
// "reading.journal" beside it: a start that finds notes left there records
// those files, so a start never dies twice on the same file.
// Locks: lock_ guards records_, open_, nextNote_, journalBytes_ and journal_.
class UnreadableFiles {
 public:
  // A file's size and the exact modification time lstat gives.
  struct Version {
    int64_t size = 0;
    double mtime = 0;
    bool operator==(const Version&) const = default;
  };
  // Absent when the file cannot be stat'ed or is no regular file.
  static std::optional<Version> versionOf(const std::filesystem::path& file);

  static constexpr const char* kRecordName = "unreadable.tsv";
  static constexpr const char* kJournalName = "reading.journal";
  // The cause recorded for a file left in the journal.
  static constexpr const char* kStoppedCause = "the agent stopped while reading it";

  // Reads the record of the folder and records every file the journal still
  // notes, then empties the journal. A record or journal that cannot be read
  // or written leaves the files to be read as if none were recorded.
  explicit UnreadableFiles(std::filesystem::path folder);
  ~UnreadableFiles();
  UnreadableFiles(const UnreadableFiles&) = delete;
  UnreadableFiles& operator=(const UnreadableFiles&) = delete;

  // True when the file is recorded at this very version.
  bool recorded(const std::filesystem::path& file, const Version& version) const;
  // Records the file at the version, in place of an earlier record, and
  // logs one line that names it and the cause.
  void record(const std::filesystem::path& file, const Version& version, const std::string& cause);

  // The file noted in the journal from its making until it goes.
  class Reading {
   public:
    Reading(UnreadableFiles& owner, int64_t note) : owner_(&owner), note_(note) {}
    ~Reading();
    Reading(Reading&& other) noexcept : owner_(other.owner_), note_(other.note_) { other.owner_ = nullptr; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    Reading& operator=(Reading&&) = delete;

   private:
    UnreadableFiles* owner_;
    int64_t note_;
  };
  Reading reading(const std::filesystem::path& file, const Version& version);

  // Empties the journal of the files being read (of the object made last),
  // for an end the process was asked for: a stop is no crash, and the files
  // it came in the middle of are read again at the next start. Safe to call
  // from a signal handler.
  static void forgetReadingsAtEnd() noexcept;

 private:
  struct Entry {
    Version version;
    std::string cause;
  };
  void clear(int64_t note);
  // Writes the record whole; a failed write keeps the records in memory only.
  void saveLocked() QUORVIN_REQUIRES(lock_);
  // Adds the line at the journal's end; false when it could not be written.
  bool appendLocked(const std::string& line) QUORVIN_REQUIRES(lock_);
  // Replaces the journal with the notes still open.
  void compactLocked() QUORVIN_REQUIRES(lock_);
  void openJournalLocked(bool truncate) QUORVIN_REQUIRES(lock_);

  const std::filesystem::path recordFile_;
  const std::filesystem::path journalFile_;

  mutable Mutex lock_;
  std::unordered_map<std::string, Entry> records_ QUORVIN_GUARDED_BY(lock_);  // by path
  std::map<int64_t, std::string> open_ QUORVIN_GUARDED_BY(lock_);             // note number -> its journal line
  int64_t nextNote_ QUORVIN_GUARDED_BY(lock_) = 1;
  int64_t journalBytes_ QUORVIN_GUARDED_BY(lock_) = 0;
  FileDescriptor journal_ QUORVIN_GUARDED_BY(lock_){-1};
  // The journal forgetReadingsAtEnd() empties; -1 for none.
  static std::atomic<int> endingJournal_;
};

}  // namespace quorvin
