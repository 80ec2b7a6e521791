#include "Transports.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "FastDds.hpp"

namespace fdds = eprosima::fastdds::dds;
using korvan::dds::rtps::SharedMemTransportDescriptor;

namespace korvan::transports {
namespace {

// What one participant puts in /dev/shm, measured on Fast DDS 2.9.1: its segment takes about a
// fifth more than segment_size for the allocator's own structures, and each of its ports, the
// two it reads and the domain's discovery port, about 23 bytes per message of its queue.
constexpr std::uint64_t kPortBytesPerMessage = 32;
constexpr std::uint64_t kPortOverhead = 64 * 1024;
constexpr std::uint64_t kPortsPerParticipant = 3;
// Room kept for the peers that map more of their files while this one starts.
constexpr std::uint64_t kMargin = 1024 * 1024;

std::uint64_t room_needed(const SharedMemTransportDescriptor& shm) {
    const std::uint64_t segment = shm.segment_size();
    const std::uint64_t port =
        std::uint64_t{shm.port_queue_capacity()} * kPortBytesPerMessage + kPortOverhead;
    return segment + segment / 4 + kPortsPerParticipant * port + kMargin;
}

// A large message crosses UDP as 64 KB fragments sent back to back, and a socket with Linux's
// default 208 KiB receive buffer holds three of them: the rest of a 1 MiB message was dropped
// whenever the reading thread was a moment late, and each repair waits for a heartbeat and a
// NACK, so such a round trip took 1 to 22 ms instead of under one. Room for a few such messages
// costs memory only while they wait. The kernel caps it at net.core.rmem_max.
constexpr std::uint32_t kUdpReceiveBuffer = 4 * 1024 * 1024;

// The profile's descriptor may be shared with the factory's defaults, so a copy is changed.
template <typename Descriptor>
bool widen_receive_buffer(std::shared_ptr<dds::rtps::TransportDescriptorInterface>& descriptor) {
    const auto udp = std::dynamic_pointer_cast<Descriptor>(descriptor);
    if (udp == nullptr) {
        return false;
    }
    if (udp->receiveBufferSize == 0) {
        auto wider = std::make_shared<Descriptor>(*udp);
        wider->receiveBufferSize = kUdpReceiveBuffer;
        descriptor = wider;
    }
    return true;
}

std::string kib(std::uint64_t bytes) {
    return std::to_string(bytes / 1024) + " KiB";
}

}  // namespace

void choose_default(fdds::DomainParticipantQos& qos) {
    auto& transport = qos.transport();
    if (transport.use_builtin_transports && transport.user_transports.empty()) {
        transport.user_transports.push_back(
            std::make_shared<dds::rtps::UDPv4TransportDescriptor>());
        transport.use_builtin_transports = false;
    }
    // An operator's own size stands; zero means the system's default.
    for (auto& descriptor : transport.user_transports) {
        if (!widen_receive_buffer<dds::rtps::UDPv4TransportDescriptor>(descriptor)) {
            widen_receive_buffer<dds::rtps::UDPv6TransportDescriptor>(descriptor);
        }
    }
}

std::string drop_shared_memory_without_room(fdds::DomainParticipantQos& qos,
                                            const std::string& shm_dir) {
    auto& transport = qos.transport();
    auto& user = transport.user_transports;
    // Fast DDS 2.9's built-in transports are shared memory (with its default descriptor) and
    // UDPv4.
    const SharedMemTransportDescriptor builtin_shm;
    std::uint64_t needed = transport.use_builtin_transports ? room_needed(builtin_shm) : 0;
    for (const auto& descriptor : user) {
        if (auto shm = std::dynamic_pointer_cast<SharedMemTransportDescriptor>(descriptor)) {
            needed += room_needed(*shm);
        }
    }
    if (needed == 0) {
        return "";
    }
    struct statvfs space {};
    std::string why;
    if (::statvfs(shm_dir.c_str(), &space) != 0) {
        why = "cannot look at " + shm_dir + " (" + std::strerror(errno) + ")";
    } else {
        const std::uint64_t free = std::uint64_t{space.f_bavail} * space.f_frsize;
        if (free >= needed) {
            return "";
        }
        why = shm_dir + " has " + kib(free) + " free and a participant needs about " + kib(needed);
    }
    user.erase(std::remove_if(user.begin(), user.end(),
                              [](const auto& descriptor) {
                                  return std::dynamic_pointer_cast<SharedMemTransportDescriptor>(
                                             descriptor) != nullptr;
                              }),
               user.end());
    if (transport.use_builtin_transports) {
        transport.use_builtin_transports = false;
        auto udp = std::make_shared<dds::rtps::UDPv4TransportDescriptor>();
        udp->receiveBufferSize = kUdpReceiveBuffer;
        user.push_back(udp);
    }
    if (user.empty()) {
        throw TransportError("cannot use shared memory, the only transport the profile names: " +
                             why);
    }
    return "shared memory left out (" + why + "): the other transports carry everything";
}

}  // namespace korvan::transports
