// A reader that never acknowledges, matched beside a live addressee, must not hold up the writers
// on its topic: `korvan send --count 3000` to the addressee succeeds within 30 s, every message
// reaching it, and the sender names the deaf reader once, with what it asked for. Real processes
// in a network namespace of the test's own, over UDP on its loopback.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Namespace.hpp"
#include "Process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Namespace;
using test_support::Process;

const std::string kLoopbackProfile =
    "FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/loopback-udp.xml";

// `program args` in `ns`, its standard error joined to the standard output the test reads.
std::unique_ptr<Process> start_in(const Namespace& ns, const std::vector<std::string>& command,
                                  const std::vector<std::string>& env) {
    std::vector<std::string> joined = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    joined.insert(joined.end(), command.begin(), command.end());
    return ns.start(joined, env);
}

struct DeafReader {
    const char* name;
    // Starts the deaf reader, and whatever makes it deaf, in `ns`; nullptr if that failed.
    std::unique_ptr<Process> (*start)(const Namespace& ns);
    // What the sender's line about it must say it asked for.
    const char* asked_for;
};

void PrintTo(const DeafReader& reader, std::ostream* os) {
    *os << reader.name;
}

// A Korvan subscriber whose announced data port nftables drops: it is discovered, and matched,
// but nothing written reaches it, so it acknowledges nothing.
std::unique_ptr<Process> unreachable_locator(const Namespace& ns) {
    if (!ns.nft({"add", "table", "inet", "krv_deaf"}) ||
        !ns.nft({"add", "chain", "inet", "krv_deaf", "out",
                 "{ type filter hook output priority 0; policy accept; }"}) ||
        !ns.nft({"add", "rule", "inet", "krv_deaf", "out", "udp", "dport", "7425", "drop"})) {
        return nullptr;
    }
    auto reader = start_in(ns, {KORVAN_PATH, "listen", "--verbose", "--as", "deaf"},
                           {"FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/participant-7.xml"});
    return reader->wait_for_line_containing("subscription on Command", 10s) ? std::move(reader)
                                                                            : nullptr;
}

#ifdef CYCLONE_PEER_PATH
// Cyclone DDS asks for XCDR2 alone with an appendable type; it never takes an XCDR1 sample.
std::unique_ptr<Process> xcdr2_only(const Namespace& ns) {
    auto reader = start_in(ns,
                           {CYCLONE_PEER_PATH, "receive", "--as", "deaf", "--topic", "Command",
                            "--representation", "XCDR2", "--timeout", "100"},
                           {"CYCLONEDDS_URI=" CYCLONE_LOOPBACK_CONFIG});
    return reader->wait_for_line_containing("ready", 10s) ? std::move(reader) : nullptr;
}
#endif

const DeafReader kDeafReaders[] = {
    {"UnreachableLocator", unreachable_locator, "XCDR1 at UDPv4:[127.0.0.1]:7425"},
#ifdef CYCLONE_PEER_PATH
    {"Xcdr2Only", xcdr2_only, "accepts only XCDR2"},
#endif
};

class DeafReaderTest : public ::testing::TestWithParam<DeafReader> {};

TEST_P(DeafReaderTest, HoldsUpNoSendToALiveAddresseeAndIsNamedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace ns("deaf");
    ASSERT_TRUE(ns.ready());
    auto live =
        start_in(ns, {KORVAN_PATH, "listen", "--verbose", "--as", "live"}, {kLoopbackProfile});
    ASSERT_TRUE(live->wait_for_line_containing("subscription on Command", 10s));
    auto deaf = GetParam().start(ns);
    ASSERT_TRUE(deaf) << "the deaf reader did not start";

    // Over 6 s, so that the sender, a participant new to the bus, has matched the deaf reader
    // well before its history could fill, however late discovery comes on a busy machine.
    const auto start = Clock::now();
    auto send = start_in(ns,
                         {KORVAN_PATH, "send", "--verbose", "--to", "live", "--count", "3000",
                          "--rate", "500", "--timeout", "30", "01"},
                         {kLoopbackProfile});
    std::vector<std::string> said;
    while (auto line = send->read_line(60s)) said.push_back(*line);
    const auto status = send->wait(5s);
    const auto took = Clock::now() - start;

    ASSERT_TRUE(status) << "korvan send still running after 60 s";
    std::string output;
    for (const auto& line : said) output += line + "\n";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    EXPECT_LT(took, 30s) << output;
    EXPECT_NE(output.find("sent 3000 messages of 1 bytes to live on Command"), std::string::npos)
        << output;
    std::size_t named = 0;
    for (const auto& line : said) {
        if (line.find("of participant deaf") != std::string::npos) {
            ++named;
            EXPECT_NE(line.find(GetParam().asked_for), std::string::npos) << line;
        }
    }
    EXPECT_EQ(named, 1u) << output;

    std::size_t dumped = 0;
    for (const auto deadline = Clock::now() + 20s; dumped < 3000 && Clock::now() < deadline;) {
        const auto line = live->read_line(1s);
        if (line && line->rfind("Command received from ", 0) == 0) ++dumped;
    }
    EXPECT_EQ(dumped, 3000u);
}

INSTANTIATE_TEST_SUITE_P(Readers, DeafReaderTest, ::testing::ValuesIn(kDeafReaders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
