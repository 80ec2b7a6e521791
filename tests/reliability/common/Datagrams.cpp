/*
 * Finds the UDP ports a process holds through /proc, sends a datagram to given ports on loopback,
 * and reads back IPv4 UDP traffic crossing lo through a packet socket. The capture opens and binds
 * its socket once in the constructor, and each read then filters packets until one fits or time
 * runs out. If the setup fails, the descriptor stays at -1 and a read returns nothing at once.
 */
#include "Datagrams.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace reliability {

// Joins two kernel tables on the socket inode: the fd links say which sockets the process holds,
// and net/udp, which lists its whole network namespace, says which port each has. With the error
// code, a process that is gone gives an empty set.
std::set<std::uint16_t> udp_ports_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        // "socket:[12345]" is 14 characters long, so 14 - 9 = 5 are taken from index 8: "12345".
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line, slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The first line holds column titles, which would otherwise be read as a row.
    std::getline(table, line);
    while (table >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
           timeout >> inode) {
        std::getline(table, line);
        if (inodes.count(inode) > 0) {
            // The address takes eight hex digits and a colon, so the port starts at index 9:
            // "0100007F:1CE8" gives 0x1CE8, port 7400.
            ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
        }
    }
    return ports;
}

std::size_t send_to_ports(const std::set<std::uint16_t>& ports,
                          const std::vector<std::uint8_t>& datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    std::size_t sent = 0;
    for (const std::uint16_t port : ports) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
            ++sent;
        }
    }
    ::close(fd);
    return sent;
}

LoopbackCapture::LoopbackCapture() {
    // SOCK_DGRAM strips the link header, so each packet starts at its IP header, which the offsets
    // in next() rely on.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll on{};
    on.sll_family = AF_PACKET;
    on.sll_protocol = htons(ETH_P_IP);
    on.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&on), sizeof on) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoopbackCapture::~LoopbackCapture() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Captured> LoopbackCapture::next(const std::function<bool(const Captured&)>& wanted,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Larger than the 65535 bytes an IPv4 packet can have, so none is cut short.
    std::vector<std::uint8_t> packet(70000);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew each round, so a stream of unwanted packets can't
        // stretch the timeout.
        if (fd_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        sockaddr_ll from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_size);
        // Loopback shows each packet going out and coming in: the second is enough.
        if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        const auto size = static_cast<std::size_t>(got);
        // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Options
        // make the header longer, so the UDP header has no fixed place.
        const std::size_t ip_header = (packet[0] & 0x0f) * 4u;
        if (size < ip_header + sizeof(udphdr) || packet[9] != IPPROTO_UDP) continue;
        udphdr udp;
        std::copy_n(packet.data() + ip_header, sizeof udp, reinterpret_cast<std::uint8_t*>(&udp));
        Captured captured;
        captured.to_port = ntohs(udp.dest);
        captured.payload.assign(packet.begin() + ip_header + sizeof udp, packet.begin() + got);
        if (wanted(captured)) return captured;
    }
}

}  // namespace reliability
