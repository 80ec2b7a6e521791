// korvan doctor on a bus of real processes in a network namespace of the test's own: each fault
// made for real (no multicast route, two services of one name, a reader of XCDR2 only, a domain in
// the ephemeral range, a /dev/shm too small for the profile) is found, and nothing else; a healthy
// bus is said to be one. And the CLI's queries leave no line in the service's log.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Namespace.hpp"
#include "Process.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Namespace;
using test_support::Process;

const std::string kLoopbackProfile =
    "FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/loopback-udp.xml";
const std::string kSharedMemoryProfile =
    "FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/shared-memory.xml";

using Processes = std::vector<std::unique_ptr<Process>>;

// `program args` in `ns`, its standard error joined to the standard output the test reads.
std::unique_ptr<Process> start_in(const Namespace& ns, const std::vector<std::string>& command,
                                  const std::vector<std::string>& env = {kLoopbackProfile}) {
    std::vector<std::string> joined = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    joined.insert(joined.end(), command.begin(), command.end());
    return ns.start(joined, env);
}

// Everything it prints until it ends, and how it ended (-1 if it did not within the timeout).
struct Ended {
    int status = -1;
    std::vector<std::string> lines;
    std::string text() const {
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    }
};

Ended run_to_end(Process& process, std::chrono::milliseconds timeout) {
    Ended ended;
    while (auto line = process.read_line(timeout)) ended.lines.push_back(*line);
    const auto status = process.wait(5s);
    if (status && WIFEXITED(*status)) ended.status = WEXITSTATUS(*status);
    return ended;
}

bool start_service(const Namespace& ns, Processes& running) {
    running.push_back(start_in(ns, {SERVICE_PATH}));
    return running.back()->wait_for_line_containing("subscription on Telemetry", 10s).has_value();
}

bool start_gnss_service(const Namespace& ns, Processes& running) {
    running.push_back(start_in(ns, {KORVAN_PATH, "listen", "--verbose", "--as", "Gnss_Service"}));
    return running.back()->wait_for_line_containing("subscription on Telemetry", 10s).has_value();
}

bool route_multicast(const Namespace& ns) {
    return ns.ip({"link", "set", "lo", "multicast", "on"}) &&
           ns.ip({"route", "add", "224.0.0.0/4", "dev", "lo"});
}

struct DoctorCase {
    const char* name;
    bool multicast;
    // Makes the fault in `ns`, the processes it starts kept in `running`; false if it could not.
    std::function<bool(const Namespace& ns, Processes& running)> make;
    // What doctor is run under, and with.
    std::vector<std::string> wrapper;
    std::vector<std::string> env;
    // The checks that must find a fault, and none other.
    std::set<std::string> faults;
};

void PrintTo(const DoctorCase& c, std::ostream* os) {
    *os << c.name;
}

bool service_and_its_addressee(const Namespace& ns, Processes& running) {
    return start_service(ns, running) && start_gnss_service(ns, running);
}

// A tmpfs of 256 KiB on /dev/shm, in a mount namespace of doctor's own.
const std::vector<std::string> kTinyShm = {
    "unshare",
    "--mount",
    "--propagation",
    "private",
    "/bin/sh",
    "-c",
    "mount -t tmpfs -o size=256k tmpfs /dev/shm && exec \"$0\" \"$@\""};

const DoctorCase kCases[] = {
    {"Healthy", true, service_and_its_addressee, {}, {kLoopbackProfile}, {}},
    {"EmptyWithoutMulticast",
     false,
     [](const Namespace&, Processes&) { return true; },
     {},
     {kLoopbackProfile},
     {"multicast", "missing-service"}},
    {"TwoServicesWithoutTheirAddressee",
     true,
     [](const Namespace& ns, Processes& running) {
         return start_service(ns, running) && start_service(ns, running);
     },
     {},
     {kLoopbackProfile},
     {"doubled-service", "no-addressee"}},
    // A participant of the service's name that sends its commands at 2 Hz, not every 3 s.
    {"ServiceOffItsPeriod",
     true,
     [](const Namespace& ns, Processes& running) {
         if (!start_gnss_service(ns, running)) return false;
         running.push_back(
             start_in(ns, {KORVAN_PATH, "send", "--from", "Gnss_Hardware_Service", "--to",
                           "Gnss_Service", "--rate", "2", "--count", "40", "55"}));
         return true;
     },
     {},
     {kLoopbackProfile},
     {"off-period"}},
    // 7600-7649 of domain 0's ports are in it; participants take the low ones, so nothing here
    // collides.
    {"DomainInTheEphemeralRange",
     true,
     [](const Namespace& ns, Processes& running) {
         running.push_back(ns.start({"sysctl", "-w", "net.ipv4.ip_local_port_range=7600 7700"}));
         return running.back()->wait(10s) == 0 && service_and_its_addressee(ns, running);
     },
     {},
     {kLoopbackProfile},
     {"ephemeral-ports"}},
    {"SharedMemoryProfileOnATinyShm",
     true,
     service_and_its_addressee,
     kTinyShm,
     {kSharedMemoryProfile},
     {"shared-memory"}},
#ifdef CYCLONE_PEER_PATH
    // Cyclone DDS asks for XCDR2 alone with an appendable type; it never takes an XCDR1 sample.
    {"ReaderOfXcdr2Only",
     true,
     [](const Namespace& ns, Processes& running) {
         if (!service_and_its_addressee(ns, running)) return false;
         running.push_back(start_in(ns,
                                    {CYCLONE_PEER_PATH, "receive", "--as", "deaf", "--topic",
                                     "Command", "--representation", "XCDR2", "--timeout", "100"},
                                    {"CYCLONEDDS_URI=" CYCLONE_LOOPBACK_CONFIG}));
         return running.back()->wait_for_line_containing("ready", 10s).has_value();
     },
     {},
     {kLoopbackProfile},
     {"unreadable-reader"}},
#endif
};

class DoctorTest : public ::testing::TestWithParam<DoctorCase> {};

TEST_P(DoctorTest, FindsEachFaultMadeAndNoOther) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const DoctorCase& c = GetParam();
    Namespace ns("doctor");
    ASSERT_TRUE(ns.ready());
    if (c.multicast) {
        ASSERT_TRUE(route_multicast(ns));
    }
    Processes running;
    ASSERT_TRUE(c.make(ns, running)) << "the fault could not be made";

    std::vector<std::string> command = c.wrapper;
    command.insert(command.end(), {KORVAN_PATH, "doctor", "--json"});
    auto doctor = start_in(ns, command, c.env);
    const Ended ended = run_to_end(*doctor, 30s);
    ASSERT_FALSE(ended.lines.empty()) << "doctor said nothing, status " << ended.status;
    const auto report = nlohmann::json::parse(ended.lines.back(), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << ended.text();
    std::set<std::string> faults;
    for (const auto& finding : report["findings"]) {
        if (finding["severity"] == "fault") faults.insert(finding["check"].get<std::string>());
        EXPECT_FALSE(finding["to_do"].get<std::string>().empty()) << finding.dump();
    }
    EXPECT_EQ(faults, c.faults) << ended.text();
    EXPECT_EQ(report["healthy"], c.faults.empty()) << ended.text();
    EXPECT_EQ(ended.status, c.faults.empty() ? 0 : 5) << ended.text();
}

INSTANTIATE_TEST_SUITE_P(Buses, DoctorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines a person reads: one per finding with what to do, then a summary, and the status.
TEST(DoctorLines, SayEachFaultWithWhatToDoThenHowManyThereWere) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace ns("doctor-lines");
    ASSERT_TRUE(ns.ready());
    auto doctor = start_in(ns, {KORVAN_PATH, "doctor", "--wait", "2", "--expect",
                                "Gnss_Hardware_Service,Gnss_Service"});
    const Ended ended = run_to_end(*doctor, 30s);
    ASSERT_EQ(ended.lines.size(), 4u) << ended.text();
    EXPECT_EQ(ended.lines[0].rfind("fault multicast: multicast does not work on this host (", 0),
              0u)
        << ended.text();
    EXPECT_EQ(ended.lines[1],
              "fault missing-service: Gnss_Hardware_Service is not on domain 0 (looked for 2 s); "
              "to do: start it (systemctl start gnss-hardware-service for the service), or check "
              "that it runs on this domain and that this host reaches its network");
    EXPECT_EQ(ended.lines[2].rfind("fault missing-service: Gnss_Service is not on domain 0", 0),
              0u);
    EXPECT_EQ(ended.lines[3].rfind("3 faults found: 0 participants on domain 0, looked at for ", 0),
              0u)
        << ended.text();
    EXPECT_EQ(ended.status, 5);
}

// Operators' queries must not fill a service's log: peers, topics and info leave no line at all,
// doctor one when it subscribes and one when it leaves, and a real peer is logged as before.
TEST(DoctorQueries, LeaveNoLineInTheServicesLogWhileTheyOnlyLook) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace ns("quiet");
    ASSERT_TRUE(ns.ready());
    Processes running;
    ASSERT_TRUE(start_service(ns, running));
    Process& service = *running.back();
    for (const std::vector<std::string>& query : {std::vector<std::string>{"peers"},
                                                  {"topics"},
                                                  {"info", "Command"},
                                                  {"peers", "--json"},
                                                  {"doctor", "--wait", "1"}}) {
        std::vector<std::string> command = {KORVAN_PATH};
        command.insert(command.end(), query.begin(), query.end());
        auto process = start_in(ns, command);
        const Ended ended = run_to_end(*process, 20s);
        EXPECT_NE(ended.status, -1) << query[0] << " did not end: " << ended.text();
    }
    ASSERT_TRUE(start_gnss_service(ns, running));
    std::vector<std::string> said;
    while (auto line = service.read_line(5s)) {
        said.push_back(*line);
        if (*line == "discovered participant Gnss_Service") break;
    }
    std::string text;
    std::size_t doctor_lines = 0;
    for (const auto& line : said) {
        text += line + "\n";
        EXPECT_EQ(line.find("korvan-peers"), std::string::npos) << line;
        EXPECT_EQ(line.find("korvan-topics"), std::string::npos) << line;
        EXPECT_EQ(line.find("korvan-info"), std::string::npos) << line;
        doctor_lines += line.find("korvan-doctor") != std::string::npos;
    }
    EXPECT_EQ(said.back(), "discovered participant Gnss_Service") << text;
    EXPECT_EQ(doctor_lines, 2u) << text;
}

}  // namespace
