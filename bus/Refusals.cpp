/*
 * Looks for causes in the system that explain why a participant cannot be made or would hear
 * nothing, and words them for an operator. One check probes the discovery port by binding it
 * briefly, another compares open descriptors with the process limit, and the last joins that
 * shortage with the errors it is given. An empty string from either check means no problem was
 * established, which includes a probe that could not be carried out.
 */
#include "Refusals.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvan::refusals {
namespace {

int open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        // Distinct from any real count, so that the caller can tell "unknown" from "few".
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are no descriptors.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    // Not the directory's own descriptor.
    return count - 1;
}

// Whether discovery announcements come to the domain's multicast port over UDPv4: the default
// discovery, with its default multicast locators, and UDPv4 among the transports.
bool listens_on_discovery_multicast(const dds::fdds::DomainParticipantQos& qos) {
    const auto& builtin = qos.wire_protocol().builtin;
    if (builtin.discovery_config.discoveryProtocol != dds::DiscoveryProtocol::SIMPLE ||
        !builtin.metatrafficMulticastLocatorList.empty()) {
        return false;
    }
    const auto& transport = qos.transport();
    // The built-in transports include UDPv4, so the list need not be searched.
    if (transport.use_builtin_transports) {
        return true;
    }
    for (const auto& descriptor : transport.user_transports) {
        if (std::dynamic_pointer_cast<dds::rtps::UDPv4TransportDescriptor>(descriptor)) {
            return true;
        }
    }
    return false;
}

// Binds the port as Fast DDS's multicast receiver does, sharing it (SO_REUSEADDR); the errno
// when that fails, 0 when it can.
int bind_shared(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // No socket means no verdict on the port, so it is not reported as held.
        return 0;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Taken before the close, which may overwrite errno.
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

std::string held_discovery_port(const dds::fdds::DomainParticipantQos& qos, std::uint32_t domain) {
    if (!listens_on_discovery_multicast(qos)) {
        return "";
    }
    const auto& ports = qos.wire_protocol().port;
    // Summed in 64 bits so that a large domain cannot wrap round to a valid port. With base 7400,
    // gain 250 and offset 0, domain 1 gives 7650, while domain 233 gives 65650, which is past the
    // last port and is not probed.
    const std::uint64_t port =
        std::uint64_t{ports.portBase} + std::uint64_t{ports.domainIDGain} * domain + ports.offsetd0;
    const int error = port <= 65535 ? bind_shared(static_cast<std::uint16_t>(port)) : 0;
    // Other bind errors do not show that another socket has the port.
    if (error != EADDRINUSE) {
        return "";
    }
    const std::string number = std::to_string(port);
    return "its discovery port, UDP " + number + ", is held by another socket that does not " +
           "share it (" + std::strerror(error) + "; `ss -uapn 'sport = :" + number +
           "'` names its process); joined there, it would hear no one";
}

std::string descriptor_shortage(int spare) {
    rlimit limit{};
    const int open = open_descriptors();
    // A negative count is ruled out before the sum is cast to an unsigned type. With 40 open and
    // 20 spare, a limit of 60 passes and 59 is a shortage.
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
    // The shortage leads and the errors follow in brackets: "a" and "b" become "shortage (a; b)".
    if (!shortage.empty()) {
        cause = shortage + (cause.empty() ? "" : " (" + cause + ")");
    }
    return cause.empty() ? "Fast DDS gave no reason" : cause;
}

}  // namespace korvan::refusals
