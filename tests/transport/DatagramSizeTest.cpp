// Which interfaces decide the size of the datagrams a UDP transport sends: the smallest MTU among
// those it may use, loopback never (its 64 KiB frames would fit Fast DDS's own size, and a
// participant kept to loopback must keep it).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Transports.hpp"

namespace {

using korvan::dds::InterfaceChoice;
using korvan::transports::Link;
using korvan::transports::smallest_mtu;

const Link kLoopback{"lo", "127.0.0.1", 65536, true};
const Link kEthernet{"eth0", "10.0.0.2", 1500, false};
const Link kVpn{"wg0", "10.9.0.2", 1420, false};
const Link kJumbo{"eth1", "10.1.0.2", 9000, false};

struct MtuCase {
    const char* name;
    std::vector<Link> links;
    InterfaceChoice choice;
    std::optional<std::uint32_t> expected;
};

void PrintTo(const MtuCase& c, std::ostream* os) {
    *os << c.name;
}

const MtuCase kCases[] = {
    {"LoopbackAlone", {kLoopback}, {}, std::nullopt},
    {"EveryInterfaceTakesTheSmallest", {kLoopback, kJumbo, kEthernet, kVpn}, {}, 1420},
    {"AllowedLoopbackAddressKeepsFullSize",
     {kLoopback, kEthernet},
     {{"127.0.0.1"}, {}},
     std::nullopt},
    {"AllowedByAddress", {kLoopback, kJumbo, kVpn}, {{"10.1.0.2"}, {}}, 9000},
    {"AllowedByName", {kLoopback, kJumbo, kVpn}, {{"eth1"}, {}}, 9000},
    {"BlockedIsLeftOut", {kLoopback, kEthernet, kVpn}, {{}, {"wg0"}}, 1500},
    {"AllowedButGoneFromTheHost", {kLoopback, kEthernet}, {{"10.5.0.1"}, {}}, std::nullopt},
    {"UnreadableMtuIsLeftOut", {{"eth2", "10.2.0.2", 0, false}, kJumbo}, {}, 9000},
};

class DatagramSize : public ::testing::TestWithParam<MtuCase> {};

TEST_P(DatagramSize, TheSmallestMtuOfTheUsableInterfaces) {
    const MtuCase& c = GetParam();
    EXPECT_EQ(smallest_mtu(c.links, c.choice), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Links, DatagramSize, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
