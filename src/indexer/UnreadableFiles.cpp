#include "indexer/UnreadableFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>
#include <vector>

#include "platform/Checks.h"
#include "platform/Log.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// The journal starts over empty once it holds this much and no note is
// open, and is rewritten with its open notes once it holds four times that;
// until then each note and its clearing are one append each.
constexpr int64_t kJournalEmptyBytes = 64 * 1024;
constexpr int64_t kJournalCompactBytes = 4 * kJournalEmptyBytes;

// Tabs, line ends and backslashes written as \t, \n and \\, so that one
// entry is one line of tab-separated fields whatever a name holds.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return out;
    at = tab + 1;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its line end was cut off: left out.
    if (end == std::string_view::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<uint64_t> hexNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<int64_t> decimalNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "<size>\t<mtime bits in hexadecimal>"
std::string versionFields(const UnreadableFiles::Version& version) {
  char bits[17];
  std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(version.mtime)));
  return std::to_string(version.size) + "\t" + bits;
}

std::optional<UnreadableFiles::Version> parseVersion(std::string_view size, std::string_view bits) {
  auto s = decimalNumber(size);
  auto b = hexNumber(bits);
  if (!s || !b) return std::nullopt;
  return UnreadableFiles::Version{*s, std::bit_cast<double>(*b)};
}

}  // namespace

std::optional<UnreadableFiles::Version> UnreadableFiles::versionOf(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Version{static_cast<int64_t>(st.st_size), modificationTime(st)};
}

UnreadableFiles::UnreadableFiles(fs::path folder)
    : recordFile_(folder / kRecordName), journalFile_(folder / kJournalName) {
  MutexLock lock(lock_);
  if (auto text = readWholeFile(recordFile_, 64 << 20, Links::refuse)) {
    // "<size>\t<mtime bits>\t<path>\t<cause>" per file.
    for (std::string_view line : lines(*text)) {
      auto parts = fields(line);
      if (parts.size() != 4) continue;
      auto version = parseVersion(parts[0], parts[1]);
      if (!version) continue;
      records_[unescaped(parts[2])] = Entry{*version, unescaped(parts[3])};
    }
  }
  // "+<note>\t<size>\t<mtime bits>\t<path>" when a file is taken up,
  // "-<note>" when it is done with.
  std::vector<std::pair<std::string, Version>> left;
  if (auto text = readWholeFile(journalFile_, 64 << 20, Links::refuse)) {
    std::map<std::string, std::pair<std::string, Version>> notes;
    for (std::string_view line : lines(*text)) {
      if (line.starts_with('-')) {
        notes.erase(std::string(line.substr(1)));
        continue;
      }
      auto parts = fields(line);
      if (parts.size() != 4 || !parts[0].starts_with('+')) continue;
      auto version = parseVersion(parts[1], parts[2]);
      if (version) notes[std::string(parts[0].substr(1))] = {unescaped(parts[3]), *version};
    }
    for (auto& [note, file] : notes) left.push_back(std::move(file));
  }
  std::set<std::string> logged;
  for (auto& [file, version] : left) {
    if (!logged.insert(file).second) continue;
    records_[file] = Entry{version, kStoppedCause};
    log("berkas tidak terbaca, dilewati sampai berubah: " + file + " (" + kStoppedCause + ")");
  }
  if (!left.empty()) saveLocked();
  openJournalLocked(true);
}

bool UnreadableFiles::recorded(const fs::path& file, const Version& version) const {
  MutexLock lock(lock_);
  auto it = records_.find(file.string());
  return it != records_.end() && it->second.version == version;
}

void UnreadableFiles::record(const fs::path& file, const Version& version, const std::string& cause) {
  {
    MutexLock lock(lock_);
    records_[file.string()] = Entry{version, cause};
    saveLocked();
  }
  log("berkas tidak terbaca, dilewati sampai berubah: " + file.string() + " (" + cause + ")");
}

void UnreadableFiles::saveLocked() {
  std::vector<std::pair<std::string, const Entry*>> sorted;
  for (const auto& [file, entry] : records_) sorted.emplace_back(file, &entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [file, entry] : sorted)
    text += versionFields(entry->version) + "\t" + escaped(file) + "\t" + escaped(entry->cause) + "\n";
  try {
    writeFileAtomically(recordFile_, text);
  } catch (const std::exception&) {
    // Kept in memory: this run still skips the files; a restart tries them once more.
  }
}

std::atomic<int> UnreadableFiles::endingJournal_{-1};

void UnreadableFiles::forgetReadingsAtEnd() noexcept {
  const int fd = endingJournal_.load();
  // Failing, the files are recorded at the next start: nothing else to do at an end.
  if (fd >= 0) (void)::ftruncate(fd, 0);
}

UnreadableFiles::~UnreadableFiles() {
  MutexLock lock(lock_);
  int mine = journal_.get();
  endingJournal_.compare_exchange_strong(mine, -1);
}

void UnreadableFiles::openJournalLocked(bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  if (truncate) flags |= O_TRUNC;
  // The new descriptor is made the one to empty before the old one closes,
  // so a signal never empties a descriptor that was closed.
  const int fd = ::open(journalFile_.c_str(), flags, 0600);
  if (fd >= 0) {
    endingJournal_.store(fd);
  } else {
    int mine = journal_.get();
    endingJournal_.compare_exchange_strong(mine, -1);
  }
  journal_.reset(fd);
  journalBytes_ = 0;
}

bool UnreadableFiles::appendLocked(const std::string& line) {
  if (journal_.get() < 0) return false;
  // One write: a process that dies leaves it whole in the page cache, which
  // reaches the disk without the process. Only a machine that stops at once
  // can lose it, and then the next start meets the file once more.
  ssize_t n;
  do {
    n = ::write(journal_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) return false;
  journalBytes_ += n;
  return true;
}

void UnreadableFiles::compactLocked() {
  std::string text;
  for (const auto& [note, line] : open_) text += line;
  try {
    writeFileAtomically(journalFile_, text);
  } catch (const std::exception&) {
    // The journal keeps growing until the next try; nothing it notes is lost.
    return;
  }
  openJournalLocked(false);
  journalBytes_ = static_cast<int64_t>(text.size());
}

UnreadableFiles::Reading UnreadableFiles::reading(const fs::path& file, const Version& version) {
  MutexLock lock(lock_);
  const int64_t note = nextNote_++;
  std::string line = "+" + std::to_string(note) + "\t" + versionFields(version) + "\t" + escaped(file.string()) + "\n";
  // Unwritten, the file is read unguarded: a crash on it then costs one more start.
  if (appendLocked(line)) {
    [[maybe_unused]] const bool added = open_.emplace(note, std::move(line)).second;
    QUORVIN_DCHECK(added);  // note numbers are never given twice
  }
  return Reading(*this, note);
}

void UnreadableFiles::clear(int64_t note) {
  MutexLock lock(lock_);
  QUORVIN_DCHECK(note > 0 && note < nextNote_);  // a note reading() gave
  if (open_.erase(note) == 0) return;
  if (open_.empty() && journalBytes_ >= kJournalEmptyBytes) {
    // Nothing open: the journal starts over empty.
    if (journal_.get() >= 0 && ::ftruncate(journal_.get(), 0) == 0) {
      journalBytes_ = 0;
      return;
    }
  }
  appendLocked("-" + std::to_string(note) + "\n");
  if (journalBytes_ > kJournalCompactBytes) compactLocked();
}

UnreadableFiles::Reading::~Reading() {
  if (owner_) owner_->clear(note_);
}

}  // namespace quorvin
