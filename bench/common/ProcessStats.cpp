/*
 * Parses the kernel's text files under /proc; a process that cannot be read gives 0, not an error.
 */
#include "ProcessStats.hpp"

#include <dirent.h>

#include <fstream>
#include <string>

namespace bench {

double cpu_seconds(pid_t pid) {
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    unsigned long long nanoseconds = 0;
    if (DIR* dir = ::opendir(task_dir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::ifstream schedstat(task_dir + "/" + entry->d_name + "/schedstat");
            unsigned long long on_cpu = 0;
            // The first field of schedstat is the thread's time on a CPU in nanoseconds; the dot
            // test skips the "." and ".." entries.
            if (entry->d_name[0] != '.' && schedstat >> on_cpu) {
                nanoseconds += on_cpu;
            }
        }
        ::closedir(dir);
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stol skips the padding after the label and stops before the unit.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

}  // namespace bench
