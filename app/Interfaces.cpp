/*
 * Describes each IPv4 address of an interface that is up as one line of text, and compares two
 * sets of such lines. Since index and MTU are part of the text, a change in either shows as one
 * entry gone and another come, with no comparison field by field.
 */
#include "Interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// 0 when it cannot be read.
int mtu_of(int socket, const char* name) {
    ifreq request{};
    // The zeroed request and the limit of IFNAMSIZ - 1 bytes keep the name null-terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(socket, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
}

}  // namespace

std::set<std::string> interface_addresses() {
    std::set<std::string> addresses;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        return addresses;
    }
    // Only a handle for the MTU requests; nothing is sent on it. If it cannot be opened, each MTU
    // reads as 0.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address can have a null ifa_addr, so this test must precede the
        // read of sa_family.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        if (entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                    sizeof text);
        // The index tells an interface made again under the same name and address; the MTU one
        // whose frames the bus's datagrams were fitted to and may no longer fit.
        addresses.insert(std::string(entry->ifa_name) + "#" +
                         std::to_string(::if_nametoindex(entry->ifa_name)) + " " + text + " mtu " +
                         std::to_string(mtu_of(socket, entry->ifa_name)));
    }
    if (socket >= 0) {
        ::close(socket);
    }
    ::freeifaddrs(all);
    return addresses;
}

std::string interface_changes(const std::set<std::string>& before,
                              const std::set<std::string>& after) {
    std::string went, came;
    for (const auto& address : before) {
        if (after.count(address) == 0) went += (went.empty() ? "" : ", ") + address;
    }
    for (const auto& address : after) {
        if (before.count(address) == 0) came += (came.empty() ? "" : ", ") + address;
    }
    std::string changes = went.empty() ? "" : went + " went";
    if (!came.empty()) changes += (changes.empty() ? "" : "; ") + came + " came";
    return changes;
}
