#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

namespace quorvin {

// Core counts read from sysfs.
struct CoreCounts {
  std::optional<int> performance;  // physical performance cores, on hybrid CPUs only
  std::optional<int> physical;     // physical cores
};

// A kernel CPU list such as "0-3,8,10-11"; absent when malformed.
std::optional<std::set<int>> parseCpuList(std::string_view text);

// The CPUs this process may run on; absent when the mask cannot be read.
std::optional<std::set<int>> affinityCPUs();

// How many CPUs this process may run on (at least 1): the affinity mask's,
// else the processors online.
size_t usableProcessors();

// Counts distinct (package, core) pairs among the CPUs under
// <sysfsRoot>/devices/system/cpu/cpu*/topology, limited to `allowed` when
// given; the performance count takes only the CPUs listed in
// <sysfsRoot>/devices/cpu_core/cpus. A count of 0 is absent.
CoreCounts coreCounts(const std::filesystem::path& sysfsRoot, const std::optional<std::set<int>>& allowed);

}  // namespace quorvin
