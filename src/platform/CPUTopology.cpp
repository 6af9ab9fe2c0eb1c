#include "platform/CPUTopology.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <thread>
#include <utility>

#include "platform/Files.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Beyond any machine's CPU numbers; keeps a bad list from growing without end.
constexpr int kMaxCPUs = 1 << 16;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<int> parseCpu(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<int> readNumber(const fs::path& file) {
  auto text = readWholeFile(file);
  if (!text) return std::nullopt;
  std::string_view t = trimmed(*text);
  int value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// Distinct (package, core) pairs among the CPUs that pass the filter.
template <class Filter>
std::optional<int> physicalCores(const fs::path& cpuFolder, Filter&& keep) {
  std::set<std::pair<int, int>> cores;
  std::error_code ec;
  for (fs::directory_iterator it(cpuFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    auto cpu = parseCpu(std::string_view(name).substr(3));
    if (!cpu || !keep(*cpu)) continue;
    auto package = readNumber(it->path() / "topology" / "physical_package_id");
    auto core = readNumber(it->path() / "topology" / "core_id");
    if (package && core) cores.emplace(*package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

}  // namespace

std::optional<std::set<int>> parseCpuList(std::string_view text) {
  text = trimmed(text);
  std::set<int> cpus;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t dash = part.find('-');
    auto first = parseCpu(part.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parseCpu(part.substr(dash + 1));
    if (!first || !last || *last < *first || *last >= kMaxCPUs) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.insert(cpu);
  }
  return cpus;
}

std::optional<std::set<int>> affinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  std::set<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
  }
  return cpus;
}

size_t usableProcessors() {
  if (auto cpus = affinityCPUs(); cpus && !cpus->empty()) return cpus->size();
  return std::max(1u, std::thread::hardware_concurrency());
}

CoreCounts coreCounts(const fs::path& sysfsRoot, const std::optional<std::set<int>>& allowed) {
  fs::path cpuFolder = sysfsRoot / "devices" / "system" / "cpu";
  auto permitted = [&](int cpu) { return !allowed || allowed->count(cpu) > 0; };
  CoreCounts counts;
  if (auto text = readWholeFile(sysfsRoot / "devices" / "cpu_core" / "cpus")) {
    if (auto big = parseCpuList(*text)) {
      counts.performance = physicalCores(cpuFolder, [&](int cpu) { return permitted(cpu) && big->count(cpu) > 0; });
    }
  }
  counts.physical = physicalCores(cpuFolder, permitted);
  return counts;
}

}  // namespace quorvin
