/*
 * Checks multicast on this host with plain UDP sockets: whether a datagram sent to the discovery
 * group comes back, and which RTPS participants are heard on a domain's port. Both start from
 * joined_socket, which returns a non-blocking socket, or -1 with the reason as text. The loopback
 * test opens and closes its socket within one call, while AnnouncementListener holds its own for
 * life and adds to its set of prefixes on each take().
 */
#include "Multicast.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

constexpr std::uint16_t kPortBase = 7400;
constexpr std::uint16_t kDomainGain = 250;
// An RTPS message begins "RTPS", two bytes of version, two of vendor, then the 12-byte prefix.
constexpr std::size_t kPrefixAt = 8;
constexpr std::size_t kPrefixSize = 12;

// Reads errno, so it must be called right after the call that failed and before close, which may
// overwrite it.
std::string failed(const std::string& what) {
    return what + " failed: " + std::strerror(errno);
}

ip_mreq discovery_membership() {
    ip_mreq membership{};
    ::inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    return membership;
}

// A UDP socket bound to `port` of every address and joined to the discovery group.
int joined_socket(std::uint16_t port, std::string& fault) {
    // Non-blocking, so that take() can read until nothing is left without hanging; close-on-exec
    // keeps the descriptor out of programs started later.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fault = failed("making a UDP socket");
        return -1;
    }
    // Both options must be set before bind, or a port already held by participants on this host
    // would be refused.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const ip_mreq membership = discovery_membership();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fault = failed("binding UDP port " + std::to_string(port));
    } else if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
               0) {
        fault = failed(std::string("joining ") + kDiscoveryGroup);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// After a bind to port 0 the kernel has picked the port; this reads it back so that the probe can
// be addressed to its own socket.
std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

std::string prefix_text(const unsigned char* prefix) {
    std::string text;
    for (std::size_t i = 0; i < kPrefixSize; ++i) {
        // Room for a dot, two hex digits and the terminator, as in ".0f".
        char digits[4];
        std::snprintf(digits, sizeof digits, "%s%02x", i == 0 ? "" : ".", prefix[i]);
        text += digits;
    }
    return text;
}

}  // namespace

std::uint16_t discovery_port(std::uint32_t domain) {
    // Domain 1 gives 7650. Domain 232 gives 65400 and is the highest whose port fits in 16 bits.
    return static_cast<std::uint16_t>(kPortBase + kDomainGain * domain);
}

std::string local_multicast_fault(std::chrono::milliseconds patience) {
    std::string fault;
    const int fd = joined_socket(0, fault);
    if (fd < 0) {
        return fault;
    }
    const unsigned char no_hops = 0;
    // Loopback must be on for the group's members on this same host, here the sending socket
    // itself, to receive the datagram.
    const unsigned char loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &no_hops, sizeof no_hops);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(bound_port(fd));
    ::inet_pton(AF_INET, kDiscoveryGroup, &group.sin_addr);
    const char probe[] = "korvan doctor";
    if (::sendto(fd, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group) < 0) {
        fault = failed(std::string("sending to ") + kDiscoveryGroup);
    } else {
        pollfd waiting{fd, POLLIN, 0};
        // sizeof counts the terminator, so the probe is 14 bytes, and the reply is recognised by
        // that length, not by its content.
        std::array<char, sizeof probe> back{};
        // poll returns 0 when the patience runs out, and recv is then not tried.
        if (::poll(&waiting, 1, static_cast<int>(patience.count())) != 1 ||
            ::recv(fd, back.data(), back.size(), 0) != static_cast<ssize_t>(sizeof probe)) {
            fault = "a datagram sent to " + std::string(kDiscoveryGroup) +
                    " did not come back within " + std::to_string(patience.count()) + " ms";
        }
    }
    ::close(fd);
    return fault;
}

AnnouncementListener::AnnouncementListener(std::uint32_t domain) {
    // A failure does not throw: the object exists with socket_ at -1, fault() gives the reason and
    // take() does nothing.
    socket_ = joined_socket(discovery_port(domain), fault_);
}

AnnouncementListener::~AnnouncementListener() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void AnnouncementListener::take() {
    if (socket_ < 0) {
        return;
    }
    // Larger than any UDP payload, so no datagram is cut short.
    std::array<unsigned char, 65536> datagram;
    for (;;) {
        const ssize_t size = ::recv(socket_, datagram.data(), datagram.size(), 0);
        // The usual way out: a non-blocking recv returns -1 once the queue is empty.
        if (size < 0) {
            return;
        }
        // The length is checked first: below 8 + 12 = 20 bytes, the prefix would be read from what
        // an earlier datagram left in the buffer.
        if (static_cast<std::size_t>(size) >= kPrefixAt + kPrefixSize &&
            std::memcmp(datagram.data(), "RTPS", 4) == 0) {
            heard_.insert(prefix_text(datagram.data() + kPrefixAt));
        }
    }
}

}  // namespace cli
