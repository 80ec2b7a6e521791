// The service deployed across three "hosts", network namespaces on a switch of their own, each
// with its own /dev/shm so that all goes over UDP, once for each way of discovery that
// examples/deployment describes: the service on the first host, its addressee (korvan listen as
// Gnss_Service) on the second, a sender on the third. The service's first command must reach the
// addressee, a send must be dumped, and a partition longer than the lease must heal. The idle
// traffic each host sends goes into the summary. Needs root, for the namespaces.
//
// Nothing outside the namespaces can meet these participants, so the tests claim no domain and
// run side by side; the namespaces are named after the test process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "Process.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reliability::ServiceRun;
using std::chrono::milliseconds;
using test_support::Process;

namespace fs = std::filesystem;

constexpr auto kLease = 3000ms;
constexpr auto kPartition = kLease + 2s;
constexpr auto kIdle = 6s;
const std::string kIp = "/usr/sbin/ip";
const std::string kNft = "/usr/sbin/nft";
const std::string kMountShm = "mount -t tmpfs krv-shm /dev/shm && ";
const std::string kServer = "10.78.0.3";

bool run(const std::string& program, const std::vector<std::string>& args) {
    Process process(program, args);
    const auto status = process.wait(10s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

long long ms(Clock::duration duration) {
    return std::chrono::duration_cast<milliseconds>(duration).count();
}

// Three hosts, each with eth0 on the bus network 10.78.0.0/24 and eth1 on a second network
// 10.79.0.0/24, host i being .i on both; a namespace of their own holds the two bridges.
class ThreeHosts {
  public:
    static constexpr int kHosts = 3;

    ThreeHosts() {
        remove_those_of_dead_runs();
        id_ = std::to_string(::getpid());
        ready_ = make();
    }
    ~ThreeHosts() {
        for (int host = 1; host <= kHosts; ++host) run(kIp, {"netns", "del", ns(host)});
        run(kIp, {"netns", "del", ns(0)});
    }

    bool ready() const { return ready_; }

    // What runs `program args` on the host, in a mount namespace with a /dev/shm of its own,
    // after the shell commands `setup`.
    std::vector<std::string> command_on(int host, const std::string& setup,
                                        const std::string& program,
                                        const std::vector<std::string>& args) const {
        std::vector<std::string> command = launcher(host);
        for (const std::string& part : {std::string("/bin/sh"), std::string("-c"),
                                        kMountShm + setup + "exec \"$0\" \"$@\"", program}) {
            command.push_back(part);
        }
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }

    std::vector<std::string> launcher(int host) const {
        return {kIp,  "netns",         "exec",   ns(host), "/usr/bin/unshare",
                "-m", "--propagation", "private"};
    }

    // Bytes the host has sent on one of its interfaces so far.
    std::optional<std::uint64_t> sent_bytes(int host, const std::string& link) const {
        Process cat(kIp, {"netns", "exec", ns(host), "cat",
                          "/sys/class/net/" + link + "/statistics/tx_bytes"});
        const auto line = cat.read_line(5s);
        cat.wait(5s);
        if (!line) return std::nullopt;
        return std::stoull(*line);
    }

    // Drops every packet into or out of the host but its loopback.
    bool partition(int host) {
        return nft(host, {"add", "table", "inet", "krv_partition"}) &&
               nft(host, {"add", "chain", "inet", "krv_partition", "in",
                          "{ type filter hook input priority 0; policy drop; }"}) &&
               nft(host, {"add", "chain", "inet", "krv_partition", "out",
                          "{ type filter hook output priority 0; policy drop; }"}) &&
               nft(host,
                   {"add", "rule", "inet", "krv_partition", "in", "iifname", "lo", "accept"}) &&
               nft(host,
                   {"add", "rule", "inet", "krv_partition", "out", "oifname", "lo", "accept"});
    }
    bool heal(int host) { return nft(host, {"delete", "table", "inet", "krv_partition"}); }

  private:
    static constexpr const char* kPrefix = "krv3h";

    std::string ns(int host) const {
        return std::string(kPrefix) + std::to_string(host) + "-" + id_;
    }

    // A run killed before its destructor ran leaves its namespaces, named after its process.
    static void remove_those_of_dead_runs() {
        std::error_code error;
        const std::regex name_of_run(std::string(kPrefix) + "[0-9]-([0-9]+)");
        for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
            const std::string name = entry.path().filename();
            std::smatch match;
            if (std::regex_match(name, match, name_of_run) &&
                !fs::exists("/proc/" + match[1].str())) {
                run(kIp, {"netns", "del", name});
            }
        }
    }

    bool make() {
        const std::string sw = ns(0);
        if (!run(kIp, {"netns", "add", sw}) || !in(sw, {"link", "set", "lo", "up"})) return false;
        for (const std::string bridge : {"br0", "br1"}) {
            if (!in(sw, {"link", "add", bridge, "type", "bridge"}) ||
                !in(sw, {"link", "set", bridge, "up"})) {
                return false;
            }
        }
        for (int host = 1; host <= kHosts; ++host) {
            const std::string h = ns(host);
            if (!run(kIp, {"netns", "add", h}) || !in(h, {"link", "set", "lo", "up"})) {
                return false;
            }
            for (int net = 0; net < 2; ++net) {
                const std::string link = "eth" + std::to_string(net);
                const std::string port = "h" + std::to_string(host) + "n" + std::to_string(net);
                const std::string address =
                    "10." + std::to_string(78 + net) + ".0." + std::to_string(host) + "/24";
                if (!in(h, {"link", "add", link, "type", "veth", "peer", "name", port}) ||
                    !in(h, {"link", "set", port, "netns", sw}) ||
                    !in(sw, {"link", "set", port, "master", "br" + std::to_string(net)}) ||
                    !in(sw, {"link", "set", port, "up"}) ||
                    !in(h, {"addr", "add", address, "dev", link}) ||
                    !in(h, {"link", "set", link, "up"})) {
                    return false;
                }
            }
            // Discovery is multicast, and a host without a default route has no way for it.
            if (!in(h, {"route", "add", "224.0.0.0/4", "dev", "eth0"})) return false;
        }
        return true;
    }

    static bool in(const std::string& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", ns});
        return run(kIp, args);
    }

    bool nft(int host, std::vector<std::string> args) {
        args.insert(args.begin(), {"netns", "exec", ns(host), kNft});
        return run(kIp, args);
    }

    std::string id_;
    bool ready_ = false;
};

std::unique_ptr<Process> start_on(const ThreeHosts& hosts, int host, const std::string& setup,
                                  const std::string& program,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> command = hosts.command_on(host, setup, program, args);
    const std::string launcher = command.front();
    command.erase(command.begin());
    return std::make_unique<Process>(launcher, command);
}

struct Mode {
    const char* name;
    // In examples/deployment; empty for Fast DDS's defaults.
    const char* profile;
    // The addresses the profile names for host 1, to be replaced by host i's.
    const char* host_address;
    bool discovery_server;
    bool server_from_environment;
    // The interface the bus goes through.
    const char* link;
};

void PrintTo(const Mode& mode, std::ostream* os) {
    *os << mode.name;
}

// The profile for one host: the example as it is, or with its own address put in.
std::string profile_for(const Mode& mode, int host) {
    const std::string example = std::string(DEPLOYMENT_DIR) + "/" + mode.profile;
    if (mode.host_address == nullptr) return example;
    std::ifstream in(example);
    std::stringstream text;
    text << in.rdbuf();
    std::string own = mode.host_address;
    own.back() = static_cast<char>('0' + host);
    const std::string content = std::regex_replace(
        text.str(), std::regex(std::regex_replace(mode.host_address, std::regex("\\."), "\\.")),
        own);
    const std::string path = reliability::scenario_file(std::string(mode.name) + "-host" +
                                                        std::to_string(host) + ".xml");
    std::ofstream(path) << content;
    return path;
}

// The shell commands that give a program on the host the mode's settings, and only those.
std::string environment_for(const Mode& mode, int host) {
    std::string text = *mode.profile != '\0'
                           ? "export FASTRTPS_DEFAULT_PROFILES_FILE=" + profile_for(mode, host)
                           : std::string("unset FASTRTPS_DEFAULT_PROFILES_FILE");
    text += mode.server_from_environment ? " && export ROS_DISCOVERY_SERVER=" + kServer + ":11811"
                                         : std::string(" && unset ROS_DISCOVERY_SERVER");
    return text + " && ";
}

const std::string kNoSettings =
    "unset FASTRTPS_DEFAULT_PROFILES_FILE && unset ROS_DISCOVERY_SERVER && ";

// Reads the listener's lines until a command of the service that came after `after`; when.
std::optional<Clock::time_point> command_from_service(Process& listener,
                                                      std::optional<Clock::time_point> after,
                                                      milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto line =
            listener.read_line(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (!line) break;
        const auto now = Clock::now();
        if (line->find("\"source\":\"Gnss_Hardware_Service\"") != std::string::npos &&
            (!after || now > *after)) {
            return now;
        }
    }
    return std::nullopt;
}

int send_from(const ThreeHosts& hosts, const Mode& mode, const std::string& data_byte) {
    auto sender = start_on(hosts, 3, environment_for(mode, 3), KORVAN_PATH,
                           {"send", "--to", "Gnss_Hardware_Service", "--from", "Gnss_Sender",
                            "--timeout", "15", "01", data_byte});
    const auto status = sender->wait(30s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The third host's Discovery Server when the mode has one, else nothing: Korvan's, which its
// clients take for Fast DDS's own server 0.
std::unique_ptr<Process> discovery_server_for(const ThreeHosts& hosts, const Mode& mode) {
    if (!mode.discovery_server) return nullptr;
    auto server = start_on(hosts, 3, kNoSettings, KORVAN_PATH,
                           {"discovery-server", "--listen", kServer, "--port", "11811"});
    if (!server->wait_for_line_containing("serving discovery", 10s)) {
        ADD_FAILURE() << "the Discovery Server did not start";
    }
    return server;
}

class ThreeHostDeployment : public ::testing::TestWithParam<Mode> {};

TEST_P(ThreeHostDeployment, FirstCommandArrivesSendsAreDumpedAndAPartitionHeals) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const Mode& mode = GetParam();
    reliability::Summary summary(std::string("deployment-") + mode.name);
    ThreeHosts hosts;
    ASSERT_TRUE(hosts.ready()) << "could not make the hosts and their network";

    std::unique_ptr<Process> server = discovery_server_for(hosts, mode);
    if (::testing::Test::HasFailure()) return;
    auto listener = start_on(hosts, 2, environment_for(mode, 2), KORVAN_PATH,
                             {"listen", "--as", "Gnss_Service", "--topic", "Command", "--json"});
    auto watcher = start_on(hosts, 2, environment_for(mode, 2), KORVAN_PATH, {"peers", "--watch"});
    // The listener's subscription is up before the service starts, as a peer already running.
    std::this_thread::sleep_for(500ms);

    const auto started = Clock::now();
    ServiceRun service(reliability::scenario_file(std::string(mode.name) + "-service.txt"),
                       hosts.launcher(1), kMountShm + environment_for(mode, 1));
    const auto first = command_from_service(*listener, std::nullopt, 10s);
    if (!first) {
        std::string seen;
        for (const auto& line : watcher->lines_during(100ms)) seen += line + "\n";
        FAIL() << "no command of the service reached its addressee; the service wrote:\n"
               << service.output() << "and the addressee's host saw these peers come and go:\n"
               << seen;
    }
    // The next one comes 3 s after the first is sent: anything sooner is the first.
    EXPECT_LT(*first - started, 3s) << "the service's first command was lost";

    EXPECT_EQ(send_from(hosts, mode, "0A"), 0);
    EXPECT_TRUE(service.wait_for_output_containing(
        "Command received from Gnss_Sender to Gnss_Hardware_Service\nType: command\n"
        "Data (2 bytes): 1, A",
        5s));

    // Idle: the service's command every 3 s, and what discovery keeps saying.
    const std::string other_link = std::string(mode.link) == "eth0" ? "eth1" : "eth0";
    std::vector<std::uint64_t> before, after;
    for (int host = 1; host <= ThreeHosts::kHosts; ++host) {
        before.push_back(hosts.sent_bytes(host, mode.link).value_or(0));
    }
    const auto other_before = hosts.sent_bytes(1, other_link).value_or(0);
    std::this_thread::sleep_for(kIdle);
    for (int host = 1; host <= ThreeHosts::kHosts; ++host) {
        after.push_back(hosts.sent_bytes(host, mode.link).value_or(0));
    }
    const auto other_after = hosts.sent_bytes(1, other_link).value_or(0);

    ASSERT_TRUE(hosts.partition(1));
    const auto cut = Clock::now();
    // A Discovery Server's client learns of a peer's end from the server, which is cut off from
    // the service too, so it is the addressee's host that sees the service go.
    EXPECT_TRUE(watcher->wait_for_line_containing("left Gnss_Hardware_Service", kLease + 3s))
        << "the addressee's host did not see the service go";
    std::this_thread::sleep_until(cut + kPartition);
    // What came before the partition, still unread; nothing comes during it.
    listener->lines_during(100ms);
    ASSERT_TRUE(hosts.heal(1));
    const auto healed = Clock::now();
    const auto again = command_from_service(*listener, healed, 15s);
    EXPECT_TRUE(again) << "the service's commands did not reach the addressee after the heal";
    EXPECT_EQ(send_from(hosts, mode, "0B"), 0);
    EXPECT_TRUE(service.wait_for_output_containing("Data (2 bytes): 1, B", 5s));
    EXPECT_TRUE(watcher->wait_for_line_containing("joined Gnss_Hardware_Service", 5s))
        << "the addressee's host did not find the service again";
    service.stop();

    summary.add("first command at the addressee after the service's start",
                std::to_string(ms(*first - started)) + " ms");
    const char* roles[] = {"service host", "addressee host",
                           mode.discovery_server ? "sender host, with the server" : "sender host"};
    for (int i = 0; i < ThreeHosts::kHosts; ++i) {
        std::ostringstream rate;
        rate.precision(1);
        rate << std::fixed
             << static_cast<double>(after[i] - before[i]) * 1000.0 / static_cast<double>(ms(kIdle))
             << " B/s";
        summary.add(std::string("idle traffic sent by the ") + roles[i] + " on " + mode.link,
                    rate.str());
    }
    summary.add("idle traffic sent by the service host on the other network, " + other_link,
                std::to_string((other_after - other_before) * 1000 / ms(kIdle)) + " B/s");
    summary.add("commands again after the heal",
                again ? std::to_string(ms(*again - healed)) + " ms" : std::string("never"));
}

// Every subscriber of the topic matches a sender, so a bystander (here korvan listen as
// Gnss_Service, whose filter passes none of these) used to satisfy its wait, and sends reported
// success for messages the service never got. Each send must now reach it or fail loudly.
class ThreeHostSends : public ::testing::TestWithParam<Mode> {};

TEST_P(ThreeHostSends, EachSendWithABystanderOnTheBusReachesTheServiceOrFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const Mode& mode = GetParam();
    reliability::Summary summary(std::string("deployment-sends-") + mode.name);
    ThreeHosts hosts;
    ASSERT_TRUE(hosts.ready()) << "could not make the hosts and their network";
    std::unique_ptr<Process> server = discovery_server_for(hosts, mode);
    if (::testing::Test::HasFailure()) return;
    ServiceRun service(reliability::scenario_file(std::string(mode.name) + "-sends-service.txt"),
                       hosts.launcher(1), kMountShm + environment_for(mode, 1));
    auto bystander = start_on(hosts, 2, environment_for(mode, 2), KORVAN_PATH,
                              {"listen", "--as", "Gnss_Service", "--topic", "Command", "--json"});
    ASSERT_TRUE(service.wait_until_ready(10s));

    constexpr int kSends = 20;
    int succeeded = 0, failed = 0;
    for (int i = 0; i < kSends; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", 0x20 + i);
        (send_from(hosts, mode, byte) == 0 ? succeeded : failed)++;
    }
    // Each send that succeeded was acknowledged before it ended, so its dump is written by now.
    std::this_thread::sleep_for(200ms);
    std::size_t dumped = 0;
    for (const auto& dump : reliability::parse_output(service.output()).dumps) {
        if (dump.source == "Gnss_Sender") ++dumped;
    }
    EXPECT_EQ(static_cast<int>(dumped), succeeded) << "a send succeeded that was not dumped";
    EXPECT_EQ(succeeded + failed, kSends);
    service.stop();
    summary.add("sends that succeeded", succeeded);
    summary.add("sends that failed with a line", failed);
    summary.add("dumped by the service", dumped);
}

const Mode kModes[] = {
    {"multicast", "multicast.xml", nullptr, false, false, "eth0"},
    {"discovery_server_environment", "", nullptr, true, true, "eth0"},
    {"discovery_server_profile", DISCOVERY_SERVER_CLIENT, nullptr, true, false, "eth0"},
    {"static_peers", "static-peers.xml", nullptr, false, false, "eth0"},
    {"interface", "interface.xml", "10.79.0.1", false, false, "eth1"}};

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreeHostDeployment, ::testing::ValuesIn(kModes), mode_name);
// One mode of each way to find peers: multicast, and a Discovery Server.
INSTANTIATE_TEST_SUITE_P(Modes, ThreeHostSends, ::testing::Values(kModes[0], kModes[1]), mode_name);

}  // namespace
