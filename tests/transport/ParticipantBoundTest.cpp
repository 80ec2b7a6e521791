// The bound on the remote participants one participant keeps, which an operator's profile sets
// (total_participants' maximum, counting the participant itself): past it, a newcomer is not
// admitted, and those already admitted stay.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "Lines.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TestDomain;

const std::string kProfiles = PROFILES_DIR;

// What korvan peers lists after gathering for 3 s, one participant a line.
std::vector<std::string> peers(const TestDomain& domain, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"peers", "--domain", std::to_string(domain.id()), "--wait",
                                     "3"};
    args.insert(args.end(), more.begin(), more.end());
    Process lister(KORVAN_PATH, args);
    std::vector<std::string> lines;
    for (auto line = lister.read_line(20s); line; line = lister.read_line(20s)) {
        lines.push_back(*line);
    }
    lister.wait(5s);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const auto& line : lines) text << line << "\n";
    return text.str();
}

TEST(ParticipantBound, AProfilesMaximumBoundsTheRemoteParticipantsKept) {
    TestDomain domain;
    std::vector<std::unique_ptr<Process>> listeners;
    for (const std::string name : {"Peer1", "Peer2", "Peer3"}) {
        listeners.push_back(std::make_unique<Process>(
            KORVAN_PATH, std::vector<std::string>{"listen", "--as", name, "--domain",
                                                  std::to_string(domain.id())}));
    }
    // Until all three are up, on a loaded machine.
    std::vector<std::string> all;
    for (int attempt = 0; attempt < 5 && all.size() < 3; ++attempt) all = peers(domain, {});
    ASSERT_EQ(all.size(), 3u) << joined(all);
    const auto bounded = peers(domain, {"--profile", kProfiles + "/two-remote-participants.xml"});
    EXPECT_EQ(bounded.size(), 2u) << joined(bounded);
}

}  // namespace
