// How many CPUs this process may keep busy: the CPUs its affinity mask allows
// (taskset, a cpuset), capped by the CPU bandwidth its control groups grant (a
// container's --cpus, systemd's CPUQuota). The pool is sized by it, so that a process
// limited to two CPUs runs two workers rather than one per CPU of the machine.
#ifndef DIRTALLY_RUNTIME_USABLE_CPUS_H_
#define DIRTALLY_RUNTIME_USABLE_CPUS_H_

#include <optional>
#include <string>

namespace dirtally::runtime {

// The CPUs in the calling thread's affinity mask, or nullopt when it cannot be read.
std::optional<unsigned> affinity_cpu_count() noexcept;

// The tightest CPU bandwidth limit of the process's control groups, in whole CPUs
// rounded up (a quota of 1.5 CPUs gives 2, and any quota at least 1), or nullopt when
// none is set or none can be read. Every cgroup from the process's own up to the root
// counts, as the kernel throttles by each of them: cgroup v2's `cpu.max` ("QUOTA
// PERIOD", or "max PERIOD" for none), and cgroup v1's `cpu.cfs_quota_us` over
// `cpu.cfs_period_us` (-1 for none). The files are read under `root`: the process's
// cgroups from `root`/proc/self/cgroup, the hierarchies where systemd and container
// runtimes mount them, `root`/sys/fs/cgroup (v2) and `root`/sys/fs/cgroup/cpu (v1).
// Production passes "", tests a folder of made-up files.
std::optional<unsigned> cgroup_cpu_limit(const std::string& root) noexcept;

// The affinity count capped by the cgroup limit read under `root`, at least 1; the
// system's count of online CPUs where the affinity mask cannot be read.
unsigned usable_cpus(const std::string& root = "") noexcept;

}  // namespace dirtally::runtime

#endif  // DIRTALLY_RUNTIME_USABLE_CPUS_H_
