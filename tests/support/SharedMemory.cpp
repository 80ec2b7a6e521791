/*
 * Lists the files in /dev/shm, finds those a process uses from its /proc entries, and adds up the
 * memory a set of them occupies. Names are relative to /dev/shm throughout, so the result of
 * either listing can be passed to shm_bytes.
 */
#include "SharedMemory.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace test_support {
namespace {

namespace fs = std::filesystem;
const std::string kShm = "/dev/shm/";

}  // namespace

std::set<std::string> shm_files() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(kShm)) {
        names.insert(entry.path().filename());
    }
    return names;
}

std::set<std::string> shm_files_used_by(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> names;
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find(kShm);
        if (at != std::string::npos) {
            names.insert(line.substr(at + kShm.size()));
        }
    }
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(proc + "/fd", error)) {
        const std::string target = fs::read_symlink(fd.path(), error);
        if (target.rfind(kShm, 0) == 0) {
            names.insert(target.substr(kShm.size()));
        }
    }
    for (const auto& name : std::set<std::string>(names)) {
        // The prefix is 13 characters long, so only a later '_' excludes a name: fastrtps_port7410
        // adds sem.fastrtps_port7410_mutex, while fastrtps_port7410_el adds nothing.
        if (name.rfind("fastrtps_port", 0) == 0 && name.find('_', 13) == std::string::npos) {
            names.insert("sem." + name + "_mutex");
        }
    }
    return names;
}

std::uint64_t shm_bytes(const std::set<std::string>& names) {
    std::uint64_t bytes = 0;
    for (const auto& name : names) {
        struct stat info {};
        if (::stat((kShm + name).c_str(), &info) == 0) {
            // st_blocks counts units of 512 bytes, whatever the filesystem's block size.
            bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    return bytes;
}

}  // namespace test_support
