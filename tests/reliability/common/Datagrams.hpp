// The UDP side of processes as a host on the network sees it: the ports a process listens on,
// datagrams sent to them over loopback, and the datagrams that cross loopback, read as root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace reliability {

// The local ports of the process's IPv4 UDP sockets, from the kernel's socket table.
std::set<std::uint16_t> udp_ports_of(pid_t pid);

// Sends `datagram` to 127.0.0.1 at each of `ports`; how many went.
std::size_t send_to_ports(const std::set<std::uint16_t>& ports,
                          const std::vector<std::uint8_t>& datagram);

struct Captured {
    std::uint16_t to_port = 0;
    std::vector<std::uint8_t> payload;
};

// UDP datagrams as they arrive on loopback, through a packet socket (root only).
class LoopbackCapture {
  public:
    LoopbackCapture();
    ~LoopbackCapture();

    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    bool open() const { return fd_ >= 0; }

    // The next datagram that satisfies `wanted`; nullopt if none comes in time.
    std::optional<Captured> next(const std::function<bool(const Captured&)>& wanted,
                                 std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

}  // namespace reliability
