#include "TestDomain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

constexpr std::uint32_t kFirst = 1;
constexpr std::uint32_t kCount = 200;

// The locks are shared by every user's test runs on the machine: the folder is open to all (and
// sticky), and a lock is only read, since flock needs no more and another user's file can be read.
int open_lock(std::uint32_t domain) {
    const std::string dir = "/tmp/korvan-test-domains";
    if (::mkdir(dir.c_str(), 01777) == 0) {
        ::chmod(dir.c_str(), 01777);
    }
    const std::string path = dir + "/" + std::to_string(domain) + ".lock";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace

TestDomain::TestDomain() {
    const std::uint32_t start = static_cast<std::uint32_t>(::getpid()) % kCount;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        const std::uint32_t domain = kFirst + (start + i) % kCount;
        const int fd = open_lock(domain);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_fd_ = fd;
            id_ = domain;
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("every test domain is in use");
}

TestDomain::TestDomain(std::uint32_t domain) : lock_fd_(open_lock(domain)), id_(domain) {
    ::flock(lock_fd_, LOCK_EX);
}

TestDomain::~TestDomain() {
    ::close(lock_fd_);
}

}  // namespace test_support
