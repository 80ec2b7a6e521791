#include "TestDomain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_support {
namespace {

constexpr std::uint32_t kFirst = 1;
constexpr std::uint32_t kCount = 200;

int open_lock(std::uint32_t domain) {
    const std::string dir = "/tmp/korvan-test-domains";
    ::mkdir(dir.c_str(), 0777);
    const std::string path = dir + "/" + std::to_string(domain) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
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
