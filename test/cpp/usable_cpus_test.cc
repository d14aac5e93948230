/*
 * Checks how a CPU count is derived from cgroup files and from the affinity of the running
 * process. Each case writes a small imitation of /proc and /sys under a temporary root and passes
 * that root to the function under test, so the limits of the real machine stay out of the cgroup
 * cases. The first test compares the parsed limit alone against a table. The second combines such
 * a limit with the real affinity, which differs between machines, so it expects values relative to
 * that affinity.
 */
#include "runtime/usable_cpus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace dirtally::runtime {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // path under the root, content

// Parent directories come first because an ofstream does not create them. The stream is a
// temporary, so each file is flushed and closed before the next one is written and before the code
// under test reads it. Empty content still creates the file.
void write_files(const testing::TempTree& tree, const Files& files) {
  for (const auto& [rel, content] : files) {
    const std::filesystem::path path = tree.path(rel);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
}

constexpr char kCgroup[] = "proc/self/cgroup";

TEST(UsableCpus, CgroupLimitFromMadeUpFiles) {
  struct Case {
    const char* name;
    Files files;
    // Whole CPUs, quota divided by period and rounded up: 150000 over 100000 gives 2, and 20000
    // over 100000 gives 1. nullopt means that no limit was found, which is distinct from any
    // number.
    std::optional<unsigned> limit;
  };
  const Case cases[] = {
      {"no /proc/self/cgroup", {}, std::nullopt},
      {"v2, no limit anywhere", {{kCgroup, "0::/app\n"}, {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2, an ancestor's limit, rounded up",
       {{kCgroup, "0::/user.slice/app\n"},
        {"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/user.slice/cpu.max", "150000 100000\n"}},
       2},
      {"v2, the tightest level wins; under one CPU is one",
       {{kCgroup, "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "20000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       1},
      {"v2 at the namespace's root", {{kCgroup, "0::/\n"}, {"sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 4},
      {"v2, unreadable numbers", {{kCgroup, "0::/a\n"}, {"sys/fs/cgroup/a/cpu.max", "lots\n"}}, std::nullopt},
      {"v1, cpu,cpuacct through the cpu mount",
       {{kCgroup, "11:memory:/x\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
        {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, -1 is no limit",
       {{kCgroup, "4:cpu:/a\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, a container's own cgroup as the mount's root",
       {{kCgroup, "4:cpu,cpuacct:/docker/abc\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 mounted under its controller list, beside an unlimited v2",
       {{kCgroup, "4:cpuacct,cpu:/a\n0::/a\n"},
        {"sys/fs/cgroup/cpuacct,cpu/a/cpu.cfs_quota_us", "600000\n"},
        {"sys/fs/cgroup/cpuacct,cpu/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/a/cgroup.procs", ""}},
       6},
      {"other controllers are not the cpu controller",
       {{kCgroup, "3:cpuset:/a\n5:cpuacct:/a\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 and v2 both limited: the tighter",
       {{kCgroup, "4:cpu:/a\n0::/a\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "500000\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so files from an earlier one cannot supply a limit.
    testing::TempTree tree;
    write_files(tree, c.files);
    EXPECT_EQ(cgroup_cpu_limit(tree.root()), c.limit);
  }
}

TEST(UsableCpus, AffinityCappedByTheCgroupLimit) {
  const std::optional<unsigned> affinity = affinity_cpu_count();
  // Stops here when there is no count, since the lines below dereference it.
  ASSERT_TRUE(affinity.has_value());
  ASSERT_GE(*affinity, 1u);

  // With no cgroup files there is no limit, so the affinity count stands.
  testing::TempTree unlimited;
  EXPECT_EQ(usable_cpus(unlimited.root()), *affinity);

  testing::TempTree one_cpu;
  // The quota equals the period, so the limit is 1. Affinity is at least 1, which makes this
  // result hold on any machine.
  write_files(one_cpu, {{kCgroup, "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}});
  EXPECT_EQ(usable_cpus(one_cpu.root()), 1u);

  testing::TempTree generous;
  // 100000000 over 1000 allows 100000 CPUs: a limit above the affinity count must not raise the
  // result.
  write_files(generous, {{kCgroup, "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000000 1000\n"}});
  EXPECT_EQ(usable_cpus(generous.root()), *affinity);
}

}  // namespace
}  // namespace dirtally::runtime
