// Datagrams a hostile host sends to the service and to a korvan listener on loopback, each of
// which Fast DDS 2.9.1 alone could not take: the statistics datagram that aborted every
// participant, a heartbeat with an absurd range from a writer a forged announcement made known,
// which kept a receive thread walking sequence numbers for minutes, and a sample cut to half,
// which was dumped as an empty message. None may end a process, wedge it past SIGTERM, leave it
// deaf to a real peer, or fill its log; nor may the statistics datagram end the Discovery Server
// of a deployment that has one (Fast DDS's own aborted on it).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "BusPeer.hpp"
#include "Datagrams.hpp"
#include "Lines.hpp"
#include "Process.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::Captured;
using reliability::ServiceRun;
using test_support::Process;
using Bytes = std::vector<std::uint8_t>;

const std::string kService = "Gnss_Hardware_Service";
const std::string kCommandDump = "Command received from Gnss_Hardware_Service to Gnss_Service";
constexpr std::uint8_t kParticipantWriter[] = {0x00, 0x01, 0x00, 0xc2};

void put32(Bytes& to, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get32(const std::uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

Bytes header(const Bytes& prefix) {
    Bytes bytes = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
    return bytes;
}

// A header, Fast DDS's statistics submessage, then one more submessage of kind `next`.
Bytes statistics_datagram(std::uint8_t next) {
    Bytes bytes = header(Bytes(12, 0x5c));
    bytes.insert(bytes.end(), {0x80, 0x01, 56, 0});
    bytes.insert(bytes.end(), 56, 0);
    bytes.insert(bytes.end(), {next, 0x01, 0, 0});
    return bytes;
}

// A HEARTBEAT from the participant `prefix`'s publications announcer to the receiver's.
Bytes heartbeat(const Bytes& prefix, std::uint64_t first, std::uint64_t last, std::uint32_t count) {
    Bytes bytes = header(prefix);
    bytes.insert(bytes.end(), {0x07, 0x01, 28, 0, 0x00, 0x00, 0x03, 0xc7, 0x00, 0x00, 0x03, 0xc2});
    for (const std::uint64_t sequence : {first, last}) {
        put32(bytes, static_cast<std::uint32_t>(sequence >> 32));
        put32(bytes, static_cast<std::uint32_t>(sequence));
    }
    put32(bytes, count);
    return bytes;
}

bool contains(const Bytes& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

bool contains(const Bytes& bytes, const std::uint8_t* needle, std::size_t size) {
    return std::search(bytes.begin(), bytes.end(), needle, needle + size) != bytes.end();
}

// A real participant's announcement as another participant: every copy of its GUID prefix
// replaced.
Bytes forged_announcement(Bytes announcement, const Bytes& prefix) {
    const Bytes original(announcement.begin() + 8, announcement.begin() + 20);
    for (auto at = announcement.begin(); (at = std::search(at, announcement.end(), original.begin(),
                                                           original.end())) != announcement.end();
         at += 12) {
        std::copy(prefix.begin(), prefix.end(), at);
    }
    return announcement;
}

// The DATA of `datagram` as the next sample of its writer, its payload cut to half; what came
// before it (INFO_TS, INFO_DST) kept, what came after left out.
Bytes cut_to_half(const Bytes& datagram) {
    Bytes out(datagram.begin(), datagram.begin() + 20);
    std::size_t at = 20;
    while (at + 4 <= datagram.size()) {
        const std::uint8_t id = datagram[at];
        const std::size_t length = datagram[at + 2] | datagram[at + 3] << 8;
        const std::uint8_t* body = datagram.data() + at + 4;
        if (id != 0x15) {
            out.insert(out.end(), datagram.begin() + at, datagram.begin() + at + 4 + length);
            at += 4 + length;
            continue;
        }
        std::size_t payload = 4 + (body[2] | body[3] << 8);
        if ((datagram[at + 1] & 0x02) != 0) {  // inline QoS, up to its sentinel
            while (!(body[payload] == 1 && body[payload + 1] == 0)) {
                payload += 4 + (body[payload + 2] | body[payload + 3] << 8);
            }
            payload += 4;
        }
        Bytes data(body, body + payload + (length - payload) / 2);
        const std::uint32_t sequence = get32(body + 16) + 1;
        for (int i = 0; i < 4; ++i) data[16 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
        out.insert(out.end(), {0x15, datagram[at + 1], static_cast<std::uint8_t>(data.size()),
                               static_cast<std::uint8_t>(data.size() >> 8)});
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    return {};
}

Bytes random_prefix() {
    std::random_device seed;
    std::mt19937 random(seed());
    Bytes prefix(12);
    for (auto& byte : prefix) byte = static_cast<std::uint8_t>(random());
    return prefix;
}

std::set<std::uint16_t> ports_of(std::initializer_list<pid_t> pids) {
    std::set<std::uint16_t> ports;
    for (const pid_t pid : pids) {
        const auto more = reliability::udp_ports_of(pid);
        ports.insert(more.begin(), more.end());
    }
    return ports;
}

std::size_t lines_containing(const std::string& output, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : test_support::split_lines(output)) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// How long the process takes to end after SIGTERM; nullopt if it has not after `patience`.
std::optional<std::chrono::milliseconds> time_to_stop(Process& process,
                                                      std::chrono::milliseconds patience) {
    const auto start = std::chrono::steady_clock::now();
    process.signal(SIGTERM);
    if (!process.wait(patience)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A peer that joins now and sends the service a command, which the service must dump.
bool a_new_peer_reaches(ServiceRun& service, const std::string& type) {
    test_support::BusPeer peer(0, "Bystander");
    peer.bus().create_pub("Command");
    // The listener subscribes to Command too: the service's own subscription is the one to wait
    // for, and the command must be acknowledged before the peer leaves, or a lost datagram of it
    // could not be repaired.
    if (!peer.bus().wait_for_subscribers("Command", kService, 10s)) return false;
    const std::uint8_t payload[] = {0x42};
    peer.bus().publish("Command", "Gnss_Service", kService, type, payload, 1, "", "");
    peer.bus().wait_for_delivery("Command", kService, 10s);
    return service.wait_for_output_containing("Type: " + type, 10s);
}

// What each scenario checks of the service and the listener once its datagrams are sent.
void expect_unharmed(ServiceRun& service, Process& listener, reliability::Summary& summary) {
    EXPECT_FALSE(service.process().wait(0ms)) << "the service ended: " << service.output();
    EXPECT_FALSE(listener.wait(0ms)) << "the listener ended";
    EXPECT_TRUE(a_new_peer_reaches(service, "after the datagrams"))
        << "a peer that joined afterwards was not heard; the service wrote:\n"
        << service.output();
    EXPECT_TRUE(listener.wait_for_line_containing(kCommandDump, 8s))
        << "the listener no longer hears the service";
    const std::string output = service.output();
    const std::size_t dropped = lines_containing(output, "dropped a datagram");
    EXPECT_LE(dropped, 6u) << output;
    summary.add("service's lines about dropped datagrams", dropped);
    const auto listener_stop = time_to_stop(listener, 5s);
    const auto service_stop = time_to_stop(service.process(), 5s);
    // 1 s is what an operator's stop may take; the margin is for two busy cores.
    EXPECT_TRUE(service_stop && *service_stop < 2s) << "the service outlived SIGTERM";
    EXPECT_TRUE(listener_stop && *listener_stop < 2s) << "the listener outlived SIGTERM";
    summary.add("SIGTERM to exit, service (ms)",
                service_stop ? std::to_string(service_stop->count()) : "more than 5000");
    summary.add("SIGTERM to exit, listener (ms)",
                listener_stop ? std::to_string(listener_stop->count()) : "more than 5000");
}

std::unique_ptr<Process> start_listener() {
    auto listener = std::make_unique<Process>(
        KORVAN_PATH, std::vector<std::string>{"listen", "--as", "Gnss_Service"});
    return listener;
}

TEST(HostileDatagrams, TheStatisticsDatagramEndsNoParticipant) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("hostile-statistics-datagram");
    ServiceRun service(reliability::scenario_file("hostile-statistics-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    auto listener = start_listener();
    ASSERT_TRUE(listener->wait_for_line_containing(kCommandDump, 8s)) << "no first command";

    const auto ports = ports_of({service.pid(), listener->pid()});
    std::size_t sent = 0;
    // Followed by a PAD, a HEARTBEAT, a DATA, an INFO_TS: it was the same abort after any.
    for (const std::uint8_t next : {0x01, 0x07, 0x15, 0x09}) {
        sent += reliability::send_to_ports(ports, statistics_datagram(next));
    }
    std::this_thread::sleep_for(500ms);
    summary.add("84-byte datagrams sent to the service's and the listener's ports", sent);
    expect_unharmed(service, *listener, summary);
}

TEST(HostileDatagrams, TheStatisticsDatagramEndsNoDiscoveryServer) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("hostile-statistics-datagram-discovery-server");
    // A port of no domain's, so that no participant's own port is the server's.
    const std::string port = "11911";
    Process server(KORVAN_PATH, {"discovery-server", "--listen", "127.0.0.1", "--port", port});
    ASSERT_TRUE(server.wait_for_line_containing("serving discovery", 10s));
    const std::string client = "ROS_DISCOVERY_SERVER=127.0.0.1:" + port;
    ServiceRun service(reliability::scenario_file("hostile-statistics-ds-service-output.txt"), {},
                       "export " + client + " && ");
    ASSERT_TRUE(service.wait_until_ready(10s));
    Process listener(KORVAN_PATH, {"listen", "--as", "Gnss_Service"}, {client});
    ASSERT_TRUE(listener.wait_for_line_containing(kCommandDump, 10s))
        << "no first command through the server";

    std::size_t sent = 0;
    for (const std::uint8_t next : {0x01, 0x07, 0x15, 0x09}) {
        sent += reliability::send_to_ports(ports_of({server.pid()}), statistics_datagram(next));
    }
    std::this_thread::sleep_for(500ms);
    summary.add("84-byte datagrams sent to the server's ports", sent);
    EXPECT_FALSE(server.wait(0ms)) << "the Discovery Server ended";
    // A newcomer finds the service only through the server.
    Process newcomer(KORVAN_PATH, {"listen", "--as", "Gnss_Service", "--count", "1"}, {client});
    EXPECT_TRUE(newcomer.wait_for_line_containing(kCommandDump, 10s))
        << "a listener that came afterwards did not hear the service through the server";
    const auto stopped = time_to_stop(server, 5s);
    EXPECT_TRUE(stopped && *stopped < 2s) << "the server outlived SIGTERM";
    summary.add("SIGTERM to exit, server (ms)",
                stopped ? std::to_string(stopped->count()) : "more than 5000");
}

// Sends the heartbeats of a row to the ports, again and again 20 times a second while it is to
// stream, a higher count each time so that Fast DDS reads each.
class HeartbeatSender {
  public:
    HeartbeatSender(std::set<std::uint16_t> ports, Bytes prefix,
                    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, bool stream)
        : ports_(std::move(ports)), prefix_(std::move(prefix)), ranges_(std::move(ranges)) {
        send_all();
        if (stream) {
            thread_ = std::thread([this] {
                while (!stop_.load()) {
                    std::this_thread::sleep_for(50ms);
                    send_all();
                }
            });
        }
    }
    ~HeartbeatSender() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::size_t sent() const { return sent_.load(); }

  private:
    void send_all() {
        for (const auto& [first, last] : ranges_) {
            reliability::send_to_ports(ports_, heartbeat(prefix_, first, last, ++count_));
            ++sent_;
        }
    }

    const std::set<std::uint16_t> ports_;
    const Bytes prefix_;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
    std::uint32_t count_ = 0;
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How far along the service's veteran peer is when the service joins: past the most a reader
// may be made to skip at once, so that the service's reader reaches it over several heartbeats.
constexpr std::size_t kVeteranSamples = 1'200'000;

struct HeartbeatRow {
    std::string summary;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    bool stream;
};

// A forged participant's heartbeats at the service and a listener, each row something one
// heartbeat made Fast DDS walk for seconds or minutes: to 2^32 - 1 and to a high word of
// 0x7fffffff (refused), to just under the highest number a writer may have, once and as a
// stream. Meanwhile an honest writer that had sent over a million commands before the service
// joined must still reach it.
TEST(HostileDatagrams, AnAbsurdHeartbeatFromAForgedParticipantWedgesNothing) {
    constexpr std::uint64_t kUnderTheBound = (std::uint64_t{1} << 26) - 1;
    const HeartbeatRow rows[] = {
        {"hostile-heartbeat",
         {{0xffffffffu, 0xffffffffu},
          {std::uint64_t{0x7fffffff} << 32, std::uint64_t{0x7fffffff} << 32}},
         false},
        {"hostile-heartbeat-under-the-bound", {{kUnderTheBound, kUnderTheBound}}, false},
        {"hostile-heartbeat-stream", {{kUnderTheBound, kUnderTheBound}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.summary);
        test_support::TestDomain domain(0);
        reliability::Summary summary(row.summary);
        reliability::LoopbackCapture capture;
        if (!capture.open()) GTEST_SKIP() << "reading loopback takes root";
        test_support::BusPeer veteran(0, "Veteran");
        veteran.bus().create_pub("Command");
        const std::uint8_t payload[] = {0x42};
        const auto publishing = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kVeteranSamples; ++i) {
            veteran.bus().publish("Command", "Veteran", kService, "before the service", payload, 1,
                                  "", "");
        }
        summary.add("veteran's commands before the service joined", kVeteranSamples);
        summary.add("time to publish them (s)",
                    std::to_string(
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - publishing)
                            .count()));
        ServiceRun service(reliability::scenario_file(row.summary + "-service-output.txt"));
        ASSERT_TRUE(service.wait_until_ready(10s));
        auto listener = start_listener();
        ASSERT_TRUE(listener->wait_for_line_containing(kCommandDump, 8s)) << "no first command";
        const auto announcement = capture.next(
            [](const Captured& c) {
                return c.payload.size() > 20 && contains(c.payload, "RTPS") &&
                       contains(c.payload, kParticipantWriter, 4);
            },
            10s);
        ASSERT_TRUE(announcement) << "no participant announcement crossed loopback";

        const auto ports = ports_of({service.pid(), listener->pid()});
        const Bytes prefix = random_prefix();
        reliability::send_to_ports(ports, forged_announcement(announcement->payload, prefix));
        std::this_thread::sleep_for(1s);
        const auto cpu_at_first = service.resource_use().cpu_seconds;
        HeartbeatSender sender(ports, prefix, row.ranges, row.stream);
        std::this_thread::sleep_for(1s);
        const auto cpu_before = service.resource_use().cpu_seconds;
        std::this_thread::sleep_for(2s);
        const double cpu = service.resource_use().cpu_seconds - cpu_before;
        summary.add("service's CPU time from the first heartbeat on, 3 s (s)",
                    std::to_string(service.resource_use().cpu_seconds - cpu_at_first));
        summary.add("service's CPU time in the 2 s after the first second (s)",
                    std::to_string(cpu));
        EXPECT_LT(cpu, 1.0) << "a thread of the service is still busy with the heartbeats";
        veteran.bus().publish("Command", "Veteran", kService, "from the veteran", payload, 1, "",
                              "");
        EXPECT_TRUE(service.wait_for_output_containing("Type: from the veteran", 20s))
            << "a writer that had sent many commands before the service joined did not reach "
               "it; the service wrote:\n"
            << service.output();
        expect_unharmed(service, *listener, summary);
        summary.add("heartbeats sent", sender.sent());
    }
}

TEST(HostileDatagrams, ASampleCutToHalfReachesNoHandler) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("hostile-cut-sample");
    reliability::LoopbackCapture capture;
    if (!capture.open()) GTEST_SKIP() << "reading loopback takes root";
    ServiceRun service(reliability::scenario_file("hostile-cut-sample-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    // Over UDP alone, so that its samples cross loopback.
    const std::string profile = reliability::scenario_file("hostile-cut-sample-udp.xml");
    std::ofstream(profile)
        << "<dds xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\"><profiles>"
           "<transport_descriptors><transport_descriptor><transport_id>udp</transport_id>"
           "<type>UDPv4</type></transport_descriptor></transport_descriptors>"
           "<participant profile_name=\"udp\" is_default_profile=\"true\"><rtps>"
           "<userTransports><transport_id>udp</transport_id></userTransports>"
           "<useBuiltinTransports>false</useBuiltinTransports></rtps></participant>"
           "</profiles></dds>\n";
    Process sender(KORVAN_PATH, {"send", "--profile", profile, "--from", "Gnss_Service", "--to",
                                 kService, "--topic", "Telemetry", "--type", "whole", "--count",
                                 "3", "--rate", "0.2", "--timeout", "30", std::string(400, 'a')});
    const auto sample = capture.next(
        [](const Captured& c) {
            return contains(c.payload, "RTPS") && contains(c.payload, "whole");
        },
        15s);
    ASSERT_TRUE(sample) << "no sample of the sender crossed loopback";
    const Bytes cut = cut_to_half(sample->payload);
    ASSERT_FALSE(cut.empty());
    // Only once the service has dumped the first does its reader know the writer: a sample from
    // a writer it has not matched yet is dropped unread, and under load the sender may match the
    // service's reader well before the service has matched the sender's writer. The sender's
    // next sample comes 5 s after its first.
    ASSERT_TRUE(service.wait_for_dumps(1, 4s)) << service.output();
    reliability::send_to_ports({sample->to_port}, cut);

    EXPECT_TRUE(service.wait_for_output_containing("does not decode", 5s)) << service.output();
    // The third is dumped; the second's number went to the cut one, so it is a repeat.
    EXPECT_TRUE(service.wait_for_dumps(2, 20s)) << service.output();
    const std::string output = service.output();
    EXPECT_EQ(output.find("Telemetry received from  to "), std::string::npos)
        << "a sample that does not decode was dumped as an empty message:\n"
        << output;
    EXPECT_EQ(lines_containing(output, "does not decode"), 1u) << output;
    summary.add("dumps", lines_containing(output, "Type: whole"));
    summary.add("empty dumps", lines_containing(output, "Telemetry received from  to "));
    summary.add("lines about samples that do not decode",
                lines_containing(output, "does not decode"));
    sender.wait(30s);
}

}  // namespace
