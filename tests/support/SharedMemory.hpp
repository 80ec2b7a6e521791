// What Fast DDS's shared-memory transport keeps in /dev/shm, for tests that check that processes
// leave nothing behind there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace test_support {

// The names of the files in /dev/shm.
std::set<std::string> shm_files();

// The shared-memory files a process has mapped or open, those it would have to clean up, with
// the semaphore of each port it uses, which it opens only for a moment.
std::set<std::string> shm_files_used_by(pid_t pid);

// The memory those of the named files that still exist take up: Fast DDS's segments are sparse,
// so this is their allocated blocks, not their sizes.
std::uint64_t shm_bytes(const std::set<std::string>& names);

}  // namespace test_support
