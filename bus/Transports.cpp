#include "Transports.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// The IP and UDP headers that share a frame with a datagram.
constexpr std::uint32_t kIpv4UdpHeaders = 20 + 8;
constexpr std::uint32_t kIpv6UdpHeaders = 40 + 8;
// What every IPv4 host can reassemble (576 bytes) less the headers: on a link with frames smaller
// than that, datagrams are left to fragment rather than have Fast DDS cut samples into slivers.
constexpr std::uint32_t kSmallestDatagram = 576 - kIpv4UdpHeaders;

// Fast DDS sizes the messages it sends, and a sample's fragments, by the smallest of its
// transports' max_message_size(); what a transport's sockets read is sized by its own
// configuration. This descriptor tells the first and hands the making of the transport, and so
// the second, to the descriptor it wraps.
template <typename Descriptor>
class FittedDatagrams : public Descriptor {
  public:
    FittedDatagrams(std::shared_ptr<Descriptor> wrapped, std::uint32_t datagram)
        : Descriptor(*wrapped), wrapped_(std::move(wrapped)), datagram_(datagram) {}

    std::uint32_t max_message_size() const override { return datagram_; }

    dds::rtps::TransportInterface* create_transport() const override {
        return wrapped_->create_transport();
    }

  private:
    const std::shared_ptr<Descriptor> wrapped_;
    const std::uint32_t datagram_;
};

// The size Fast DDS gives a UDP descriptor, and the largest datagram it reads or sends.
constexpr std::uint32_t kFastDdsDatagram = dds::rtps::s_maximumMessageSize;

// The datagram size a UDP descriptor sends: the profile's own when it sets one, else one that
// fits the links, unless shared memory would be cut as small too.
template <typename Descriptor>
std::optional<std::uint32_t> datagram_for(const Descriptor& udp, int family, std::uint32_t headers,
                                          bool shared_memory) {
    if (udp.maxMessageSize != kFastDdsDatagram) {
        return udp.maxMessageSize;
    }
    if (shared_memory) {
        return std::nullopt;
    }
    const auto mtu = smallest_mtu(host_links(family), dds::interfaces_of(udp));
    if (!mtu) {
        return std::nullopt;
    }
    return std::max(kSmallestDatagram, *mtu > headers ? *mtu - headers : 0);
}

template <typename Descriptor>
bool fit_datagrams(std::shared_ptr<dds::rtps::TransportDescriptorInterface>& descriptor, int family,
                   std::uint32_t headers, bool shared_memory) {
    const auto udp = std::dynamic_pointer_cast<Descriptor>(descriptor);
    if (udp == nullptr) {
        return false;
    }
    const auto datagram = datagram_for(*udp, family, headers, shared_memory);
    if (!datagram || *datagram >= kFastDdsDatagram) {
        return true;
    }
    // Fast DDS would read no more than a profile's smaller size either. The descriptor is the
    // participant's own copy (the reassembly guard's), so it is changed in place.
    if (udp->receiveBufferSize == 0 || udp->receiveBufferSize >= kFastDdsDatagram) {
        udp->maxMessageSize = kFastDdsDatagram;
    }
    descriptor = std::make_shared<FittedDatagrams<Descriptor>>(udp, *datagram);
    return true;
}

std::uint32_t mtu_of(int socket, const char* name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(socket, SIOCGIFMTU, &request) == 0 ? static_cast<std::uint32_t>(request.ifr_mtu)
                                                      : 0;
}

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    ::inet_ntop(address->sa_family, bytes, text, sizeof text);
    return text;
}

bool names(const std::vector<std::string>& list, const Link& link) {
    return std::find(list.begin(), list.end(), link.name) != list.end() ||
           std::find(list.begin(), list.end(), link.address) != list.end();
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

void fit_datagrams_to_links(fdds::DomainParticipantQos& qos) {
    auto& transport = qos.transport();
    const bool shared_memory =
        transport.use_builtin_transports ||
        std::any_of(transport.user_transports.begin(), transport.user_transports.end(),
                    [](const auto& descriptor) {
                        return std::dynamic_pointer_cast<SharedMemTransportDescriptor>(
                                   descriptor) != nullptr;
                    });
    for (auto& descriptor : transport.user_transports) {
        fit_datagrams<dds::rtps::UDPv4TransportDescriptor>(descriptor, AF_INET, kIpv4UdpHeaders,
                                                           shared_memory) ||
            fit_datagrams<dds::rtps::UDPv6TransportDescriptor>(descriptor, AF_INET6,
                                                               kIpv6UdpHeaders, shared_memory);
    }
}

std::vector<Link> host_links(int family) {
    std::vector<Link> links;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        return links;
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family ||
            (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        Link link;
        link.name = entry->ifa_name;
        link.address = address_text(entry->ifa_addr);
        link.mtu = mtu_of(socket, entry->ifa_name);
        link.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        links.push_back(std::move(link));
    }
    if (socket >= 0) {
        ::close(socket);
    }
    ::freeifaddrs(all);
    return links;
}

std::optional<std::uint32_t> smallest_mtu(const std::vector<Link>& links,
                                          const dds::InterfaceChoice& choice) {
    std::optional<std::uint32_t> smallest;
    for (const auto& link : links) {
        if (link.loopback || link.mtu == 0 || names(choice.blocked, link) ||
            (!choice.allowed.empty() && !names(choice.allowed, link))) {
            continue;
        }
        smallest = std::min(link.mtu, smallest.value_or(link.mtu));
    }
    return smallest;
}

}  // namespace korvan::transports
