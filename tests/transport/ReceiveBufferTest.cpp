// The receive buffers of a participant's UDP sockets, as the kernel reports them. A socket with
// Linux's default buffer drops most of a 1 MiB message's fragments, and their repairs cost
// milliseconds; an operator's own size must stand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TestDomain;

const std::string kProfiles = PROFILES_DIR;

// Fast DDS's ports for a domain; the sockets it reads are bound to them, those it sends from are
// not.
bool in_domain(int port, std::uint32_t domain) {
    const int base = 7400 + 250 * static_cast<int>(domain);
    return port >= base && port < base + 250;
}

// The receive buffer (skmem's rb) of each UDP socket of `pid` bound to one of the domain's ports.
std::vector<long> receive_buffers(pid_t pid, std::uint32_t domain) {
    std::vector<long> sizes;
    FILE* ss = ::popen("ss -uanpm 2>/dev/null", "r");
    if (ss == nullptr) {
        return sizes;
    }
    // ss prints a socket on one line, or with its skmem on a second when the first is long.
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, ss) != nullptr) {
        text += buffer;
    }
    ::pclose(ss);
    const std::regex socket(
        ":(\\d+)\\s+\\S+\\s+users:\\(\\(\"[^\"]*\",pid=(\\d+),[^)]*\\)\\)\\s+"
        "skmem:\\(r\\d+,rb(\\d+),");
    for (std::sregex_iterator it(text.begin(), text.end(), socket), end; it != end; ++it) {
        if (std::stol((*it)[2]) == pid && in_domain(std::stoi((*it)[1]), domain)) {
            sizes.push_back(std::stol((*it)[3]));
        }
    }
    return sizes;
}

long system_default_receive_buffer() {
    std::ifstream in("/proc/sys/net/core/rmem_default");
    long size = 0;
    in >> size;
    return size;
}

struct BufferCase {
    std::string name;
    std::string profile;  // FASTRTPS_DEFAULT_PROFILES_FILE, "" for Korvan's own transports
    long expected;        // the size asked for, which Linux doubles; 0 for "wider than default"
};

class ReceiveBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(ReceiveBuffer, EveryUdpSocketTheParticipantReadsHasIt) {
    const BufferCase& c = GetParam();
    if (std::system("command -v ss >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ss (iproute2) is not installed";
    }
    TestDomain domain;
    std::vector<std::string> env;
    if (!c.profile.empty()) env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + c.profile);
    Process listener(
        KORVAN_PATH,
        {"listen", "--as", "x", "--timeout", "20", "--domain", std::to_string(domain.id())}, env);
    // The participant opens its sockets as it is created: discovery's multicast and unicast ports
    // and its unicast port for user data.
    std::vector<long> sizes;
    for (const auto deadline = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        sizes = receive_buffers(listener.pid(), domain.id());
        if (sizes.size() >= 3) break;
    }
    ASSERT_GE(sizes.size(), 3u) << "the participant's sockets did not show in ss";
    for (const long size : sizes) {
        if (c.expected == 0) {
            EXPECT_GT(size, system_default_receive_buffer());
        } else {
            EXPECT_EQ(size, 2 * c.expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveBuffer,
    ::testing::Values(BufferCase{"KorvansDefault", "", 0},
                      BufferCase{"ProfileWithoutASize", kProfiles + "/shared-memory.xml", 0},
                      BufferCase{"OperatorsSize", kProfiles + "/udp-receive-buffer.xml", 100000}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

}  // namespace
