// How many processor cores this process may run on: the affinity mask (taskset,
// a cgroup's cpuset, a job object) rather than the cores the machine has, so
// that a service confined to two cores does not start a thread per core of
// the machine.
#pragma once

namespace platform {

// At least one.
unsigned UsableCores();

}  // namespace platform
