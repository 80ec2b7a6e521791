// How the real service process ends: a stop signal makes it leave the bus cleanly first, SIGKILL
// ends it at once, and no other signal disturbs its 3-second cadence.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "BusPeer.hpp"
#include "Process.hpp"
#include "SharedMemory.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::BusPeer;
using test_support::Process;
using test_support::TestDomain;
namespace fs = std::filesystem;

const std::string kShm = "/dev/shm/";
const std::string kWatcher = "Lifecycle_Watcher";

using test_support::shm_files;
using test_support::shm_files_used_by;

// Files the process used that were not there before it started and are there still.
std::set<std::string> left_behind(const std::set<std::string>& used,
                                  const std::set<std::string>& before) {
    std::set<std::string> left;
    const auto now = shm_files();
    for (const auto& name : used) {
        if (now.count(name) > 0 && before.count(name) == 0) {
            left.insert(name);
        }
    }
    return left;
}

std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += name + " ";
    return text;
}

long long milliseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) return std::string("ended by ") + sigabbrev_np(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// A service on domain 0 with a watcher on the bus; the service has finished its set-up, it and the
// watcher have seen each other, and all it wrote so far has been read.
class Lifecycle : public ::testing::Test {
  protected:
    void start_service(const std::string& path = SERVICE_PATH,
                       const std::vector<std::string>& args = {},
                       const std::vector<std::string>& env = {}) {
        shm_before = shm_files();
        service = std::make_unique<Process>(path, args, env);
        EXPECT_TRUE(read_until_all_seen(*service, {"discovered participant " + kWatcher,
                                                   "subscription on Telemetry with filter dest = "
                                                   "'Gnss_Hardware_Service'"}))
            << "the service did not finish its set-up or did not see the watcher";
        EXPECT_TRUE(watcher_saw("discovered participant Gnss_Hardware_Service", 5s))
            << "the watcher did not see the service";
    }

    // A service still running is stopped, not killed, so it leaves nothing in /dev/shm.
    void TearDown() override {
        if (service) {
            service->signal(SIGTERM);
            service->wait(2s);
        }
    }

    bool watcher_saw(const std::string& line, Clock::duration timeout) {
        return watcher->wait_for_log(
            [&](const std::string& got) { return got == line; },
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    }

    TestDomain domain{0};
    std::optional<BusPeer> watcher{std::in_place, domain.id(), kWatcher};
    std::set<std::string> shm_before;
    std::unique_ptr<Process> service;

  private:
    // The order of these lines depends on discovery, so they are collected in any order.
    static bool read_until_all_seen(Process& service, std::set<std::string> lines) {
        const auto deadline = Clock::now() + 10s;
        while (!lines.empty() && Clock::now() < deadline) {
            const auto line = service.read_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!line) return false;
            lines.erase(*line);
        }
        return lines.empty();
    }
};

struct StopCase {
    int signal_number;
    const char* name;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopSignal : public Lifecycle, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignal, LeavesTheBusCleanlyAndEndsByThatSignal) {
    const int stop = GetParam().signal_number;
    watcher->subscribe("Command", "dest = 'Gnss_Service'");
    // On shared memory, as its operator may choose, so that there are files for the stop to
    // remove; the watcher reaches it over UDP.
    start_service(SERVICE_PATH, {},
                  {std::string("FASTRTPS_DEFAULT_PROFILES_FILE=") + SHARED_MEMORY_PROFILE});
    // Stopped while it waits between commands, as it is nearly all the time; a signal that comes
    // while it publishes waits for the publish.
    ASSERT_TRUE(watcher->wait_for_messages(1, 5s));
    const auto used = shm_files_used_by(service->pid());
    ASSERT_FALSE(used.empty()) << "the service uses no shared memory, so there is nothing to check";

    const auto sent = Clock::now();
    service->signal(stop);
    const auto status = service->wait(1s);
    const auto ended = Clock::now();
    ASSERT_TRUE(status) << "still running a second after " << GetParam().name;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == stop) << describe_status(*status);

    // Within a second, where a lapsed 3 s lease would show as "lost participant".
    EXPECT_TRUE(watcher_saw("participant Gnss_Hardware_Service left", sent + 1s - Clock::now()))
        << "the watcher did not see the service leave";
    std::printf("ended %lld ms and seen to leave %lld ms after %s\n", milliseconds(ended - sent),
                milliseconds(Clock::now() - sent), GetParam().name);
    // Its own output ends before it leaves; Fast DDS may still log while the participant goes (its
    // shared-memory transport's false alarm about invalidated buffers, on a loaded machine), and
    // those relayed lines are the bus's, not the service's.
    std::vector<std::string> own_lines;
    while (const auto line = service->read_line(1s)) {
        if (line->rfind("Fast DDS warning ", 0) != 0 && line->rfind("Fast DDS error ", 0) != 0) {
            own_lines.push_back(*line);
        }
    }
    EXPECT_EQ(own_lines, std::vector<std::string>{}) << "the service wrote on its way out";
    // The watcher holds the service's ports open to send to it; they go when it does.
    watcher.reset();
    EXPECT_EQ(joined(left_behind(used, shm_before)), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"},
                                           StopCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shell starts a background job with SIGINT ignored; the service keeps to that, as it did before
// it stopped on SIGINT, and still stops on SIGTERM.
TEST_F(Lifecycle, SigintIgnoredAtStartStaysIgnored) {
    start_service("/bin/sh", {"-c", "trap '' INT; exec \"$0\"", SERVICE_PATH});

    service->signal(SIGINT);
    EXPECT_FALSE(service->wait(1s)) << "SIGINT stopped the service although it was ignored";
    service->signal(SIGTERM);
    const auto status = service->wait(1s);
    ASSERT_TRUE(status) << "still running a second after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << describe_status(*status);
}

TEST_F(Lifecycle, SigkillStillEndsItAtOnce) {
    start_service();
    const auto used = shm_files_used_by(service->pid());

    service->signal(SIGKILL);
    const auto status = service->wait(1s);
    ASSERT_TRUE(status) << "still running a second after SIGKILL";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << describe_status(*status);

    // A killed process cannot clean up, so the files it made go here, once the watcher has let go
    // of them.
    watcher.reset();
    for (const auto& name : left_behind(used, shm_before)) fs::remove(kShm + name);
}

// A stop and continue cuts the wait between commands short, and other signals that are not the
// service's come during it; the next command still goes out 3 s after the previous one.
TEST_F(Lifecycle, OtherSignalsDoNotShortenTheWaitBetweenCommands) {
    watcher->subscribe("Command", "dest = 'Gnss_Service'");
    start_service();
    // Under load the very first command can miss a watcher that is still being discovered; the
    // next one, 3 s later, then serves as well.
    ASSERT_TRUE(watcher->wait_for_messages(1, 5s));
    const auto first = watcher->messages()[0].at;

    std::this_thread::sleep_until(first + 1s);
    service->signal(SIGSTOP);
    std::this_thread::sleep_for(200ms);
    service->signal(SIGCONT);
    service->signal(SIGWINCH);
    service->signal(SIGCHLD);

    ASSERT_TRUE(watcher->wait_for_messages(2, 4s));
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(watcher->messages()[1].at - first);
    // A wait cut short by the signals would end near 1.2 s, one begun anew after them near 4.2 s;
    // anything between is a loaded machine's delay.
    EXPECT_GT(gap, 2500ms);
    EXPECT_LT(gap, 3500ms);
}

}  // namespace
