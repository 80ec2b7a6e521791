#include "TestDomain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {
namespace {

constexpr std::uint32_t kFirst = 1;
constexpr std::uint32_t kLast = 231;

// The RTPS ports of domain d are 7400 + 250 d and the 249 after it (discovery's multicast port
// first). A UDP socket bound to an ephemeral port, as every participant's sending sockets are,
// may take one of them, and a participant that then cannot open its domain's discovery port hears
// no peer: two peers in one test never met, once in a CI run. So the tests use only the domains
// whose ports lie outside the kernel's ephemeral range (on Linux's default range, 1 to 100 and
// 215 to 231), or all of them where that range leaves none.
constexpr std::uint32_t kPortBase = 7400;
constexpr std::uint32_t kPortsPerDomain = 250;

struct PortRange {
    std::uint32_t low = 32768, high = 60999;
};

PortRange ephemeral_ports() {
    PortRange range;
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    PortRange read;
    if (file >> read.low >> read.high) {
        range = read;
    }
    return range;
}

std::vector<std::uint32_t> usable_domains() {
    const PortRange ephemeral = ephemeral_ports();
    std::vector<std::uint32_t> domains, all;
    for (std::uint32_t domain = kFirst; domain <= kLast; ++domain) {
        const std::uint32_t first = kPortBase + kPortsPerDomain * domain;
        const std::uint32_t last = first + kPortsPerDomain - 1;
        all.push_back(domain);
        if (last < ephemeral.low || first > ephemeral.high) {
            domains.push_back(domain);
        }
    }
    return domains.empty() ? all : domains;
}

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
        const int error = errno;
        // A folder made by an older run as root, closed to everyone else.
        const std::string hint =
            error == EACCES ? " (as root, chmod 1777 " + dir + " to open it to every user)" : "";
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(error) + hint);
    }
    return fd;
}

}  // namespace

TestDomain::TestDomain() {
    const std::vector<std::uint32_t> domains = usable_domains();
    const std::size_t start = static_cast<std::size_t>(::getpid()) % domains.size();
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const std::uint32_t domain = domains[(start + i) % domains.size()];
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
