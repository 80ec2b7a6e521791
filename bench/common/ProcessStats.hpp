// What a running process costs, read from /proc.
#pragma once

#include <sys/types.h>

namespace bench {

// CPU time of all the process's threads, user and system, in seconds, from the scheduler's
// nanosecond counts (the clock-tick figures of /proc/PID/stat are too coarse for an idle one).
double cpu_seconds(pid_t pid);

// Resident memory (VmRSS) in KiB.
long resident_kib(pid_t pid);

}  // namespace bench
