/*
 * Counts events and search texts per day in memory and writes them to a JSON file on request. The
 * noting methods check the consent and change today's entry under lock_, then set dirty_, which
 * saveIfNeeded uses to skip needless writes. outbox hands out the finished days and markSent
 * erases the ones named to it, so a day stays stored until it is reported back. Nothing here saves
 * by itself: a change, a refusal included, reaches the file only through saveIfNeeded.
 */
#include "http/UsageStats.h"

#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/CalendarDate.h"
#include "platform/Files.h"
#include "platform/JSONText.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A JSON integer that fits 64 signed bits.
std::optional<int64_t> integerValue(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // JSON integers above the signed range are held unsigned; 9223372036854775808 would turn
  // negative in the conversion below.
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return value.get<int64_t>();
}

// a + b for counts, held at the largest value instead of wrapping.
int64_t countedUp(int64_t a, int64_t b) {
  int64_t sum;
  // The callers add only positive numbers, so an overflow can only be upward and the largest value
  // is the right limit.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// An event name counts when it is short (in characters and in bytes) and
// holds only letters, marks, digits, ".", "-" and "_".
bool isEventName(const std::string& event) {
  // The name passes the character limit when cutting it to that limit removes nothing; a longer
  // name is refused, not shortened.
  return event.size() <= UsageStats::kEventBytes && onlyLettersMarksNumbersOr(event, ".-_") &&
         leadingCharacters(event, UsageStats::kEventCharacters, UsageStats::kEventBytes).size() == event.size();
}

// A search text as it is kept: lower case, without spaces and line breaks at
// its ends, its first characters.
std::string normalizedQuery(const std::string& query) {
  // Lower case and trimming make "Cat " and "cat" share one key. noteQuery and noteUsed must both
  // go through here, or a use would not find its search.
  const std::string trimmed = trimmedSpacesAndLineBreaks(lowercased(query));
  return std::string(leadingCharacters(trimmed, UsageStats::kQueryCharacters, UsageStats::kQueryBytes));
}

// "c" of a stored day: text → integer, else nothing.
std::map<std::string, int64_t> storedCounts(const json& member) {
  std::map<std::string, int64_t> counts;
  if (!member.is_object()) return counts;
  for (const auto& [event, value] : member.items()) {
    std::optional<int64_t> n = integerValue(value);
    // One bad value empties the whole map: {"a": 1, "b": "x"} gives no counts. The day's other
    // members are not affected.
    if (!n) return {};
    counts.emplace(event, *n);
  }
  return counts;
}

// "q" of a stored day: text → array of integers, else nothing.
std::map<std::string, std::vector<int64_t>> storedQueries(const json& member) {
  std::map<std::string, std::vector<int64_t>> queries;
  if (!member.is_object()) return queries;
  for (const auto& [text, value] : member.items()) {
    if (!value.is_array()) return {};
    std::vector<int64_t> numbers;
    for (const json& element : value) {
      std::optional<int64_t> n = integerValue(element);
      if (!n) return {};
      numbers.push_back(*n);
    }
    queries.emplace(text, std::move(numbers));
  }
  return queries;
}

}  // namespace

UsageStats::UsageStats(fs::path path, std::optional<bool> consent, bool includeQueries, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)), consent_(consent), includeQueries_(includeQueries) {
  // Read also before the user is asked, so that agreeing later keeps them.
  if (consent_ != false) {
    if (std::optional<std::string> bytes = readWholeFile(path_, kMaxFileBytes)) {
      if (std::optional<json> file = parseJSON(*bytes)) days_ = parsedDays(*file);
    }
  } else {
    // Days that a refusal could not erase (its save failed) never come back.
    std::error_code ec;
    // Marked as changed only when a file exists, so that a refusal without one does not create it.
    // An error in the check counts as no file.
    dirty_ = fs::exists(path_, ec);
  }
}

std::optional<bool> UsageStats::consent() const {
  MutexLock lock(lock_);
  return consent_;
}

bool UsageStats::includeQueries() const {
  MutexLock lock(lock_);
  return includeQueries_;
}

void UsageStats::note(const std::string& event, int64_t n) {
  if (n <= 0 || !isEventName(event)) return;
  MutexLock lock(lock_);
  // An absent answer stops here as well as a refusal.
  if (consent_ != true) return;
  Day& day = days_[today()];
  auto it = day.counts.find(event);
  // Known names are looked up before the limit is checked, so they go on counting on a full day.
  if (it != day.counts.end()) {
    it->second = countedUp(it->second, n);
  } else if (day.counts.size() < kEventsPerDay) {
    day.counts.emplace(event, n);
  } else {
    return;
  }
  dirty_ = true;
}

void UsageStats::noteQuery(const std::string& query, int64_t) {
  const std::string key = normalizedQuery(query);
  if (key.empty()) return;
  MutexLock lock(lock_);
  if (consent_ != true || !includeQueries_) return;
  Day& day = days_[today()];
  auto it = day.queries.find(key);
  if (it == day.queries.end()) {
    if (day.queries.size() >= kQueriesPerDay) return;
    // One search, not yet used. A second search makes it {2, 2}, and one used result then {2, 1}.
    day.queries.emplace(key, std::vector<int64_t>{1, 1});
  } else {
    std::vector<int64_t>& entry = it->second;
    if (entry.size() < 2) return;
    entry[0] = countedUp(entry[0], 1);
    entry[1] = countedUp(entry[1], 1);
  }
  dirty_ = true;
}

void UsageStats::noteUsed(const std::string& query) {
  const std::string key = normalizedQuery(query);
  MutexLock lock(lock_);
  if (consent_ != true || !includeQueries_) return;
  // Uses find, not [], so that a use without a search creates no empty day. A search from before
  // midnight is not matched after it, since only today's entry is looked at.
  auto day = days_.find(today());
  if (day == days_.end()) return;
  auto it = day->second.queries.find(key);
  // The second number never drops below zero here: two uses after a single search lower it once,
  // from 1 to 0.
  if (it == day->second.queries.end() || it->second.size() < 2 || it->second[1] <= 0) return;
  --it->second[1];
  dirty_ = true;
}

void UsageStats::setConsent(bool consent, bool queries) {
  MutexLock lock(lock_);
  consent_ = consent;
  // Texts are never allowed without consent, whatever the caller passes.
  includeQueries_ = consent && queries;
  if (!consent) {
    days_.clear();
    dirty_ = true;
  } else if (!queries) {
    // Only the texts go, from every stored day; the event counts stay.
    for (auto& [key, day] : days_) day.queries.clear();
    dirty_ = true;
  }
}

nlohmann::ordered_json UsageStats::preview() const {
  MutexLock lock(lock_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, day] : days_) list.push_back(dayObject(key, day));
  return list;
}

nlohmann::ordered_json UsageStats::outbox() const {
  MutexLock lock(lock_);
  const std::string now = today();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The map is sorted by key, so the loop can stop at the first key that is not below today's.
  // Today is left out because it is still being counted.
  for (auto it = days_.begin(); it != days_.end() && it->first < now; ++it)
    list.push_back(dayObject(it->first, it->second));
  return list;
}

void UsageStats::markSent(const std::vector<std::string>& days) {
  MutexLock lock(lock_);
  for (const std::string& key : days) days_.erase(key);
  dirty_ = true;
}

void UsageStats::saveIfNeeded() {
  // Taken before the copy and held through the write, so that an older copy cannot overwrite a
  // newer one. lock_ is held only for the copy, so noting does not wait for the disk.
  MutexLock saving(saveLock_);
  Days copy;
  {
    MutexLock lock(lock_);
    if (!dirty_) return;
    // Cleared together with the copy, before the write: a change made during the write sets it
    // again and is left for the next save.
    dirty_ = false;
    copy = days_;
  }
  try {
    writeFileAtomically(path_, fileJSON(copy).dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception&) {
    // The days stay in memory; the save after the next change writes them all.
  }
}

UsageStats::Days UsageStats::parsedDays(const json& file) {
  Days days;
  if (!file.is_object()) return days;
  for (const auto& [key, value] : file.items()) {
    // A day that is not an object discards the whole file's days, whereas a bad "c" or "q" only
    // empties that member.
    if (!value.is_object()) return {};
    Day day;
    for (const auto& [name, member] : value.items()) {
      if (name == "c") {
        day.counts = storedCounts(member);
      } else if (name == "q") {
        day.queries = storedQueries(member);
      } else {
        // Kept so that fileJSON can write back members this code does not use.
        day.others[name] = member;
      }
    }
    days.emplace(key, std::move(day));
  }
  return days;
}

json UsageStats::fileJSON(const Days& days) {
  json file = json::object();
  for (const auto& [key, day] : days) {
    json object = day.others;
    // Empty maps are left out, so a day without any data becomes {}. No member is overwritten,
    // because parsedDays never puts "c" or "q" into others.
    if (!day.counts.empty()) object["c"] = day.counts;
    if (!day.queries.empty()) object["q"] = day.queries;
    file[key] = std::move(object);
  }
  return file;
}

// Unlike the file form, it names both maps even when they are empty and leaves out the members in
// others.
nlohmann::ordered_json UsageStats::dayObject(const std::string& key, const Day& day) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["day"] = key;
  object["counts"] = nlohmann::ordered_json(day.counts);
  object["queries"] = nlohmann::ordered_json(day.queries);
  return object;
}

std::string UsageStats::today() const { return localCalendarDate(clock_()); }

}  // namespace quorvin
