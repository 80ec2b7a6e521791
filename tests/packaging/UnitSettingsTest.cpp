// The service as its systemd unit runs it: as a user of its own, without new privileges, under the
// unit's Fast DDS profile, next to a local peer of another user (root, here).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "BusPeer.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BusPeer;
using test_support::Process;
using test_support::TestDomain;
namespace fs = std::filesystem;

// nobody: any user but root shows it.
const std::string kServiceUser = "65534";

// The service and its profile copied where any user can read them, since the build and source
// folders may be private to root.
class ReachableCopy {
  public:
    ReachableCopy() {
        char pattern[] = "/tmp/gnss-unit-settings-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(SERVICE_PATH, service());
        fs::copy_file(PROFILE_PATH, profile());
    }
    ~ReachableCopy() { fs::remove_all(dir_); }

    std::string service() const { return dir_ + "/gnss-hardware-service"; }
    std::string profile() const { return dir_ + "/fastdds-profile.xml"; }

  private:
    std::string dir_;
};

TEST(UnitSettings, ServiceExchangesCommandsWithALocalPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run the service as another user";
    TestDomain domain(0);
    ReachableCopy copy;
    BusPeer gnss(domain.id(), "Gnss_Service");
    gnss.subscribe("Command", "dest = 'Gnss_Service'");
    gnss.bus().create_pub("Command");

    Process service("/usr/bin/setpriv",
                    {"--reuid=" + kServiceUser, "--regid=" + kServiceUser, "--clear-groups",
                     "--no-new-privs", copy.service()},
                    {"FASTRTPS_DEFAULT_PROFILES_FILE=" + copy.profile()});
    ASSERT_TRUE(gnss.wait_for_messages(1, 5s)) << "the service's command did not reach the peer";
    ASSERT_TRUE(gnss.bus().wait_for_subscribers("Command", 1, 5s));
    const std::uint8_t command[3] = {0x01, 0x0A, 0xFF};
    gnss.bus().publish("Command", "Gnss_Service", "Gnss_Hardware_Service", "command", command,
                       sizeof command, "", "");

    std::vector<std::string> warnings;
    const auto dump = service.wait_for_line(
        [&](const std::string& line) {
            // Where the host has no network interface but loopback (as in the tests' own
            // namespace) Fast DDS notes that it takes its host id from IP addresses; harmless.
            if (line.rfind("Fast DDS ", 0) == 0 &&
                line.find("Cannot get MAC addresses") == std::string::npos) {
                warnings.push_back(line);
            }
            return line == "Command received from Gnss_Service to Gnss_Hardware_Service";
        },
        5s);
    EXPECT_TRUE(dump) << "the peer's command did not reach the service";
    EXPECT_EQ(warnings, std::vector<std::string>{});

    service.signal(SIGTERM);
    const auto status = service.wait(1s);
    ASSERT_TRUE(status) << "still running a second after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

}  // namespace
