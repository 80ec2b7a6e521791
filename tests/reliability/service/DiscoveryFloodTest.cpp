// Forged participant discovery at the service, from another host: one real announcement (the
// service's own, heard on the wire) resent under random GUID prefixes, as one-shot prefixes,
// with a lease that never ends, as prefixes that announce themselves again, and on a secured bus.
// Whatever the flood, the service must keep running and keep its command's period, a real peer's
// korvan send from that host must get through during and after it, the memory must come back
// once the fakes are gone, the log must not fill with them, and SIGTERM must end the service.
// Needs root, for the namespaces. The full-scale floods are tests/reliability/discovery-floods.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Lines.hpp"
#include "Process.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"
#include "TwoHosts.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reliability::ServiceRun;
using reliability::TwoHosts;
using std::chrono::milliseconds;
using test_support::Process;
namespace fs = std::filesystem;

const std::string kService = "Gnss_Hardware_Service";
const std::string kPeer = "Gnss_Service";

struct Flood {
    const char* name;
    int count;
    int rate;
    const char* lease;  // seconds, or "infinite"
    int sends;          // how often each forged participant announces itself
    bool secured;
};

void PrintTo(const Flood& flood, std::ostream* out) {
    *out << flood.name;
}

std::uint64_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

std::size_t lines_containing(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

long long ms(Clock::duration duration) {
    return std::chrono::duration_cast<milliseconds>(duration).count();
}

// The keys of a secured bus with the service and its peer, from the project's own command.
class Keys {
  public:
    Keys() {
        std::string pattern = (fs::temp_directory_path() / "korvan-flood-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        std::ofstream(dir_ / "bus.table")
            << "domain 0\n"
               "identity Gnss_Hardware_Service publish Command,Telemetry subscribe "
               "Command,Telemetry\n"
               "identity Gnss_Service publish Command,Telemetry subscribe Command,Telemetry\n";
        Process make(MAKE_BUS_KEYS, {(dir_ / "bus.table").string(), (dir_ / "keys").string()});
        const auto status = make.wait(60s);
        made_ = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    ~Keys() { fs::remove_all(dir_); }

    bool made() const { return made_; }
    std::string profile(const std::string& identity) const {
        return (dir_ / "keys" / identity / "profile.xml").string();
    }

  private:
    fs::path dir_;
    bool made_ = false;
};

// When the service's commands reach the peer, read on a thread of its own until stopped.
class CommandTimes {
  public:
    explicit CommandTimes(Process& listener)
        : last_(Clock::now()), reader_([this, &listener] { read(listener); }) {}
    ~CommandTimes() { stop(); }

    // The longest wait between two commands, or since the last one.
    Clock::duration stop() {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
        return std::max(longest_, Clock::now() - last_);
    }

  private:
    void read(Process& listener) {
        while (!stopping_) {
            const auto line = listener.read_line(200ms);
            // At the end of its output a read returns at once.
            if (!line) std::this_thread::sleep_for(10ms);
            if (line && line->find("Data (4 bytes): 55, AA, 55, AA") != std::string::npos) {
                const auto now = Clock::now();
                longest_ = std::max(longest_, now - last_);
                last_ = now;
            }
        }
    }

    std::atomic<bool> stopping_{false};
    Clock::time_point last_;
    Clock::duration longest_{};
    std::thread reader_;
};

class DiscoveryFlood : public ::testing::TestWithParam<Flood> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(hosts.ready()) << "could not make the namespaces and their link";
        if (GetParam().secured) {
            keys = std::make_unique<Keys>();
            ASSERT_TRUE(keys->made()) << "make-bus-keys failed";
        }
    }

    std::vector<std::string> launched(const std::string& program, std::vector<std::string> args) {
        if (keys) args.insert(args.end(), {"--profile", keys->profile(kPeer)});
        return hosts.command_on_peer_host(program, args);
    }

    // korvan send from the peer's host: how long it took, or nothing when it failed.
    std::optional<Clock::duration> send(const std::string& hex, std::string& said) {
        auto command = launched(
            KORVAN_PATH, {"send", "--to", kService, "--from", kPeer, "--timeout", "10", hex});
        const std::string program = command.front();
        command.erase(command.begin());
        const auto started = Clock::now();
        Process sender(program, command);
        const auto status = sender.wait(30s);
        const auto took = Clock::now() - started;
        said.clear();
        for (auto line = sender.read_line(0ms); line; line = sender.read_line(0ms)) {
            said += *line + "\n";
        }
        if (!status) {
            sender.signal(SIGKILL);
            said += "(still running after 30 s)";
            return std::nullopt;
        }
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return took;
    }

    TwoHosts hosts;
    std::unique_ptr<Keys> keys;
};

TEST_P(DiscoveryFlood, TheServiceKeepsServingAndForgetsTheFakes) {
    const Flood& flood = GetParam();
    test_support::TestDomain domain(0);
    reliability::Summary summary(std::string("discovery-flood-") + flood.name);
    const std::string setup =
        reliability::kMountShm +
        (keys ? "export FASTRTPS_DEFAULT_PROFILES_FILE='" + keys->profile(kService) + "'; "
              : std::string());
    ServiceRun service(reliability::scenario_file(std::string("flood-") + flood.name + ".txt"),
                       hosts.on_service_host(), setup);
    ASSERT_TRUE(service.wait_until_ready(20s));
    std::string said;
    ASSERT_TRUE(send("01", said)) << "no send got through before the flood: " << said;
    // The service's peer, on the flooded host too, taking the service's commands.
    auto listening = launched(KORVAN_PATH, {"listen", "--as", kPeer});
    const std::string listen_program = listening.front();
    listening.erase(listening.begin());
    Process listener(listen_program, listening);
    ASSERT_TRUE(listener.wait_for_line_containing("Data (4 bytes): 55, AA, 55, AA", 20s))
        << "the service's command did not reach its peer before the flood";
    CommandTimes commands(listener);
    std::this_thread::sleep_for(2s);
    const std::uint64_t idle_kib = resident_kib(service.pid());
    const std::size_t lines_before = test_support::split_lines(service.output()).size();

    auto command = hosts.on_peer_host();
    command.insert(command.end(),
                   {FORGER_PATH, "0", std::to_string(flood.count), std::to_string(flood.rate),
                    flood.lease, std::to_string(flood.sends)});
    const std::string program = command.front();
    command.erase(command.begin());
    Process forger(program, command);
    ASSERT_TRUE(forger.wait_for_line_containing("captured", 30s))
        << "the forger heard no announcement of the service";
    const auto flood_started = Clock::now();
    std::this_thread::sleep_for(500ms);

    const auto during = send("02", said);
    EXPECT_TRUE(during) << "the real peer was shut out during the flood: " << said;
    const auto sent = forger.wait_for_line_containing("sent", 120s);
    EXPECT_TRUE(sent) << "the forger did not finish";
    const auto flood_took = Clock::now() - flood_started;
    forger.wait(10s);
    const auto after = send("03", said);
    EXPECT_TRUE(after) << "the real peer was shut out after the flood: " << said;
    EXPECT_FALSE(service.process().wait(0ms)) << "the flood ended the service";
    EXPECT_TRUE(service.wait_for_output_containing("Data (1 bytes): 3", 5s))
        << "the service did not dump what the peer sent after the flood";

    // The fakes that were let in are forgotten once their lease is over; those whose lease never
    // ends are few, and kept.
    const bool ends = std::string(flood.lease) != "infinite";
    if (ends) std::this_thread::sleep_for(std::chrono::seconds(std::stoi(flood.lease) + 3));
    const std::uint64_t after_kib = resident_kib(service.pid());
    const std::string output = service.output();
    const std::size_t lines_during = test_support::split_lines(output).size() - lines_before;
    const std::size_t discovered = lines_containing(output, "discovered participant");

    const auto longest_gap = commands.stop();
    const auto listener_term = Clock::now();
    listener.signal(SIGTERM);
    const auto listener_ended = listener.wait(10s);
    const auto listener_term_took = Clock::now() - listener_term;
    EXPECT_TRUE(listener_ended) << "SIGTERM did not end korvan listen on the flooded host";
    // Every 3 s; a loaded machine may be late with one, a flood must not hold them back.
    EXPECT_LT(longest_gap, 7s) << "the service's commands stalled";

    const auto term = Clock::now();
    service.process().signal(SIGTERM);
    const auto ended = service.process().wait(10s);
    const auto term_took = Clock::now() - term;
    EXPECT_TRUE(ended) << "SIGTERM did not end the service within 10 s of the flood";

    EXPECT_LE(lines_during, 200u) << "the flood fills the service's log:\n"
                                  << output.substr(0, 4000);
    EXPECT_LE(after_kib, idle_kib + 5 * 1024) << "the fakes' memory stays";

    summary.add("flood", std::to_string(flood.count) + " forged participants at " +
                             std::to_string(flood.rate) + "/s, lease " + flood.lease + ", " +
                             std::to_string(flood.sends) + " announcement(s) each" +
                             (flood.secured ? ", secured bus" : ", open bus"));
    summary.add("flood lasted", std::to_string(ms(flood_took)) + " ms");
    summary.add("korvan send during the flood",
                during ? std::to_string(ms(*during)) + " ms" : std::string("failed"));
    summary.add("korvan send after the flood",
                after ? std::to_string(ms(*after)) + " ms" : std::string("failed"));
    summary.add(
        "resident memory idle, then after the fakes' lease",
        std::to_string(idle_kib / 1024) + " MiB, " + std::to_string(after_kib / 1024) + " MiB");
    summary.add("lines the service wrote meanwhile (discovered participant lines in all)",
                std::to_string(lines_during) + " (" + std::to_string(discovered) + ")");
    summary.add("longest wait between the service's commands (every 3 s)",
                std::to_string(ms(longest_gap)) + " ms");
    summary.add("SIGTERM ended the flooded korvan listen after",
                listener_ended ? std::to_string(ms(listener_term_took)) + " ms"
                               : std::string("not within 10 s"));
    summary.add("SIGTERM ended it after",
                ended ? std::to_string(ms(term_took)) + " ms" : std::string("not within 10 s"));
}

INSTANTIATE_TEST_SUITE_P(Floods, DiscoveryFlood,
                         ::testing::Values(Flood{"one-shot", 3000, 1000, "5", 1, false},
                                           Flood{"never-ending-lease", 1000, 1000, "infinite", 1,
                                                 false},
                                           Flood{"announcing-again", 400, 1000, "5", 3, false},
                                           Flood{"secured", 2000, 2000, "5", 1, true}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
