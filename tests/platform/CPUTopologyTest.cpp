// Core counts from sysfs trees laid out like the kernel's.
#include <gtest/gtest.h>

#include "platform/CPUTopology.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// cpuN with its package and core; a negative core leaves the topology out.
void addCPU(const fs::path& root, int cpu, int package, int core) {
  fs::path folder = root / "devices" / "system" / "cpu" / ("cpu" + std::to_string(cpu));
  fs::create_directories(folder);
  if (core < 0) return;
  test::writeFile(folder / "topology" / "physical_package_id", std::to_string(package) + "\n");
  test::writeFile(folder / "topology" / "core_id", std::to_string(core) + "\n");
}

// A hybrid CPU: `big` performance cores with two threads each (CPUs 0 …
// 2·big−1), then `little` single-thread efficiency cores.
fs::path hybrid(const test::TempDir& dir, int big, int little) {
  fs::path root = dir / "sys";
  for (int c = 0; c < big; ++c) {
    addCPU(root, 2 * c, 0, c * 4);
    addCPU(root, 2 * c + 1, 0, c * 4);
  }
  for (int e = 0; e < little; ++e) addCPU(root, 2 * big + e, 0, 100 + e);
  test::writeFile(root / "devices" / "cpu_core" / "cpus", "0-" + std::to_string(2 * big - 1) + "\n");
  test::writeFile(root / "devices" / "cpu_atom" / "cpus",
                  std::to_string(2 * big) + "-" + std::to_string(2 * big + little - 1) + "\n");
  // Also present on the real thing: must not be taken for a CPU.
  fs::create_directories(root / "devices" / "system" / "cpu" / "cpufreq");
  test::writeFile(root / "devices" / "system" / "cpu" / "online", "0-1\n");
  return root;
}

TEST(CPUTopology, ParsesCpuLists) {
  EXPECT_EQ(parseCpuList("0-3,8,10-11\n"), (std::set<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(parseCpuList("5"), (std::set<int>{5}));
  EXPECT_EQ(parseCpuList(""), std::set<int>{});
  for (const char* bad : {"3-1", "a", "1,,2", "-1", "0-99999999", "1-"}) {
    EXPECT_EQ(parseCpuList(bad), std::nullopt) << bad;
  }
}

TEST(CPUTopology, CountsPerformanceAndPhysicalCores) {
  test::TempDir dir;
  fs::path root = hybrid(dir, 6, 8);
  auto counts = coreCounts(root, std::nullopt);
  EXPECT_EQ(counts.performance, 6);
  EXPECT_EQ(counts.physical, 14);

  // Only the CPUs this process may use count.
  counts = coreCounts(root, std::set<int>{0, 1, 2, 12, 13});
  EXPECT_EQ(counts.performance, 2);  // CPUs 0 and 1 are one core
  EXPECT_EQ(counts.physical, 4);
  counts = coreCounts(root, std::set<int>{12, 13});
  EXPECT_EQ(counts.performance, std::nullopt);
  EXPECT_EQ(counts.physical, 2);
}

TEST(CPUTopology, CountsCoresAcrossPackagesWithoutHybridList) {
  test::TempDir dir;
  fs::path root = dir / "sys";
  // Two packages whose core ids repeat; cpu4 has no topology (offline).
  addCPU(root, 0, 0, 0);
  addCPU(root, 1, 0, 1);
  addCPU(root, 2, 1, 0);
  addCPU(root, 3, 1, 1);
  addCPU(root, 4, 0, -1);
  auto counts = coreCounts(root, std::nullopt);
  EXPECT_EQ(counts.performance, std::nullopt);
  EXPECT_EQ(counts.physical, 4);
  EXPECT_EQ(coreCounts(dir / "missing", std::nullopt).physical, std::nullopt);
}

TEST(CPUTopology, ReadsThisMachine) {
  auto allowed = affinityCPUs();
  ASSERT_TRUE(allowed.has_value());
  EXPECT_FALSE(allowed->empty());
  auto counts = coreCounts("/sys", allowed);
  ASSERT_TRUE(counts.physical.has_value());
  EXPECT_GE(*counts.physical, 1);
  EXPECT_LE(*counts.physical, static_cast<int>(allowed->size()));
}

}  // namespace
}  // namespace quorvin
