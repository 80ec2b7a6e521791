// The service killed with SIGKILL and started again, over and over, as its service manager would
// restart it: each start must join and send, a peer must see each death within the 3 s lease,
// and /dev/shm must not grow from run to run when `fastdds shm clean` runs before each start.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "BusPeer.hpp"
#include "Process.hpp"
#include "ServiceRun.hpp"
#include "SharedMemory.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reliability::ServiceRun;
using std::chrono::milliseconds;
using test_support::shm_bytes;
using test_support::shm_files;

const std::string kService = "Gnss_Hardware_Service";
constexpr auto kLease = 3000ms;
// Fast DDS checks leases on a timer of its own, so a death shows a little after the lease.
constexpr auto kLeaseCheckSlack = 500ms;

int restarts() {
    const char* scale = std::getenv("RELIABILITY_SCALE");
    return 20 * (scale != nullptr ? std::atoi(scale) : 1);
}

std::set<std::string> still_there(const std::set<std::string>& names,
                                  const std::set<std::string>& before) {
    std::set<std::string> left;
    const auto now = shm_files();
    for (const auto& name : names) {
        if (now.count(name) > 0 && before.count(name) == 0) left.insert(name);
    }
    return left;
}

bool is_port_file(const std::string& name) {
    return name.find("fastrtps_port") != std::string::npos;
}

// Port files go with their last user, and the watcher keeps the service's ports open to send to
// it; every other file a dead service leaves is growth.
std::size_t segments_in(const std::set<std::string>& names) {
    return static_cast<std::size_t>(
        std::count_if(names.begin(), names.end(), [](const auto& n) { return !is_port_file(n); }));
}

// A peer of the service that notes when it sees the service go.
class Watcher {
  public:
    explicit Watcher(std::uint32_t domain) : peer_(domain, "Gnss_Service") {
        peer_.subscribe("Command", "dest = 'Gnss_Service'");
        peer_.bus().watch_peers([this](const std::string& name, bool present) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (name == kService && !present) gone_.push_back(Clock::now());
        });
    }

    test_support::BusPeer& peer() { return peer_; }

    // When the service went for the n-th time, if it has by the deadline.
    std::optional<Clock::time_point> gone(std::size_t n, Clock::time_point deadline) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (gone_.size() >= n) return gone_[n - 1];
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

  private:
    std::mutex mutex_;
    std::vector<Clock::time_point> gone_;
    test_support::BusPeer peer_;
};

TEST(ServiceRestarts, EveryStartJoinsAndSendsEveryDeathIsSeenAndShmDoesNotGrow) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("service-restarts");
    std::optional<Watcher> watcher(std::in_place, domain.id());
    reliability::clean_shared_memory();
    const auto baseline = shm_files();

    std::set<std::string> used_by_dead;
    std::size_t starts_that_sent = 0, deaths_seen = 0;
    milliseconds slowest_death{0};
    std::uint64_t most_left_by_a_kill = 0;
    std::vector<std::size_t> left_after_clean;
    std::size_t ports_of_one_service = 0;
    const int runs = restarts();
    for (int run = 1; run <= runs; ++run) {
        reliability::clean_shared_memory();
        const auto left = still_there(used_by_dead, baseline);
        left_after_clean.push_back(left.size());
        EXPECT_EQ(segments_in(left), 0u) << "run " << run << ": a dead service's segment is left";

        const std::size_t commands = watcher->peer().messages().size();
        ServiceRun service(
            reliability::scenario_file("restart-service-output-" + std::to_string(run) + ".txt"));
        EXPECT_TRUE(service.wait_until_ready(10s)) << "run " << run;
        const bool sent = watcher->peer().wait_for_messages(commands + 1, 5s);
        EXPECT_TRUE(sent) << "run " << run << ": no command from the new service";
        starts_that_sent += sent ? 1 : 0;

        const auto used = test_support::shm_files_used_by(service.pid());
        // Its default transport is UDP; a service on shared memory is its operator's choice.
        EXPECT_EQ(used, std::set<std::string>{}) << "run " << run << ": the service uses /dev/shm";
        used_by_dead.insert(used.begin(), used.end());
        ports_of_one_service = std::max<std::size_t>(
            ports_of_one_service, std::count_if(used.begin(), used.end(), is_port_file));
        const auto killed = Clock::now();
        service.process().signal(SIGKILL);
        service.process().wait(2s);
        const auto gone = watcher->gone(run, killed + kLease + 2s);
        EXPECT_TRUE(gone) << "run " << run << ": the watcher did not see the service go";
        if (gone) {
            const auto after = std::chrono::duration_cast<milliseconds>(*gone - killed);
            EXPECT_LE(after, kLease + kLeaseCheckSlack) << "run " << run;
            slowest_death = std::max(slowest_death, after);
            ++deaths_seen;
        }
        most_left_by_a_kill = std::max(most_left_by_a_kill, shm_bytes(still_there(used, baseline)));
    }
    reliability::clean_shared_memory();
    const auto left = still_there(used_by_dead, baseline);
    left_after_clean.push_back(left.size());
    EXPECT_EQ(segments_in(left), 0u);
    // Every service has the same ports, so what the watcher holds never adds up.
    const auto most = *std::max_element(left_after_clean.begin(), left_after_clean.end());
    EXPECT_LE(most, ports_of_one_service) << "files left by dead services grew from run to run";

    // Once the peer lets go of the ports too, nothing of the dead services stays.
    watcher.reset();
    reliability::clean_shared_memory();
    const auto left_at_end = still_there(used_by_dead, baseline);
    EXPECT_EQ(left_at_end, std::set<std::string>{});

    std::string counts;
    for (std::size_t c : left_after_clean)
        counts += (counts.empty() ? "" : " ") + std::to_string(c);
    summary.add("SIGKILL and restart", runs);
    summary.add("starts that joined and sent their command", starts_that_sent);
    summary.add("deaths the peer saw within the lease",
                std::to_string(deaths_seen) + " (slowest " + std::to_string(slowest_death.count()) +
                    " ms, lease " + std::to_string(kLease.count()) + " ms)");
    summary.add("most /dev/shm one kill left before the clean",
                std::to_string(most_left_by_a_kill / 1024) + " KiB");
    summary.add(
        "dead services' files after each `fastdds shm clean` (ports the peer holds; one "
        "service has " +
            std::to_string(ports_of_one_service) + ")",
        counts);
    summary.add("dead services' files in /dev/shm at the end, with the peer gone",
                std::to_string(left_at_end.size()) + ", " +
                    std::to_string(shm_bytes(left_at_end) / 1024) + " KiB");
}

}  // namespace
