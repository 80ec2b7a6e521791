#include "Interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::set<std::string> interface_addresses() {
    std::set<std::string> addresses;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        if (entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                    sizeof text);
        // The index tells an interface made again under the same name and address.
        addresses.insert(std::string(entry->ifa_name) + "#" +
                         std::to_string(::if_nametoindex(entry->ifa_name)) + " " + text);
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
