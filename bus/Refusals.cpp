#include "Refusals.hpp"

#include <dirent.h>
#include <sys/resource.h>

namespace korvan::refusals {
namespace {

int open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    // Not the directory's own descriptor.
    return count - 1;
}

}  // namespace

std::string descriptor_shortage(int spare) {
    rlimit limit{};
    const int open = open_descriptors();
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || open < 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(open + spare)) {
        return "";
    }
    return "too few file descriptors: " + std::to_string(open) + " open of a limit of " +
           std::to_string(limit.rlim_cur) + " (ulimit -n), and Fast DDS needs about " +
           std::to_string(spare) + " more to receive";
}

std::string refusal_cause(const std::vector<std::string>& errors) {
    std::string cause;
    for (const auto& error : errors) {
        cause += (cause.empty() ? "" : "; ") + error;
    }
    // A participant short of descriptors may fail anywhere, and what Fast DDS says then is only
    // the symptom.
    const std::string shortage = descriptor_shortage();
    if (!shortage.empty()) {
        cause = shortage + (cause.empty() ? "" : " (" + cause + ")");
    }
    return cause.empty() ? "Fast DDS gave no reason" : cause;
}

}  // namespace korvan::refusals
