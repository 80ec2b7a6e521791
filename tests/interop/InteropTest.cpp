// Cyclone DDS peers (interop/cyclone-peer) on the bus with the real service process and with
// Korvan participants: what one side sends, the other receives field by field and byte by byte.
// Every check is on delivery: a Fast DDS writer can report a Cyclone reader as matched while
// nothing reaches it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BusPeer.hpp"
#include "Dump.hpp"
#include "Lines.hpp"
#include "Period.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using test_support::BusPeer;
using test_support::Process;
using test_support::split_lines;
using test_support::TestDomain;

const std::string kServiceName = "Gnss_Hardware_Service";
const std::string kGnssName = "Gnss_Service";
const Bytes kCommand = {0x55, 0xAA, 0x55, 0xAA};
// Keeps the Cyclone peers on loopback, where the test's Fast DDS profile keeps the others.
const std::vector<std::string> kCycloneEnvironment = {"CYCLONEDDS_URI=" CYCLONE_LOOPBACK_CONFIG};

// One message as `cyclone-peer receive` prints it.
struct PeerMessage {
    std::string topic, source, dest, type, extra1, extra2;
    Bytes data;
};

std::optional<Bytes> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

std::optional<PeerMessage> parse_peer_line(const std::string& line) {
    std::istringstream words(line);
    PeerMessage message;
    words >> message.topic;
    const std::pair<const char*, std::string*> texts[] = {
        {"source", &message.source}, {"dest", &message.dest},     {"type", &message.type},
        {"extra1", &message.extra1}, {"extra2", &message.extra2},
    };
    std::string word;
    for (const auto& [label, text] : texts) {
        if (!(words >> word) || word.rfind(std::string(label) + "=", 0) != 0) return std::nullopt;
        const auto bytes = from_hex(word.substr(word.find('=') + 1));
        if (!bytes) return std::nullopt;
        text->assign(bytes->begin(), bytes->end());
    }
    if (!(words >> word) || word.rfind("data=", 0) != 0) return std::nullopt;
    auto data = from_hex(word.substr(5));
    if (!data || words >> word) return std::nullopt;
    message.data = std::move(*data);
    return message;
}

std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// What cyclone-peer sends for `--size n`.
Bytes size_pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

bool is_dump_line(const std::string& line) {
    for (const char* start :
         {"Command received from ", "Telemetry received from ", "Type: ", "Data ("}) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

// Line by line, showing no more than the start of a line: a 1 MiB payload dumps as one line of
// megabytes.
::testing::AssertionResult same_lines(const std::vector<std::string>& actual,
                                      const std::vector<std::string>& expected) {
    constexpr std::size_t kShown = 120;
    for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
        const std::string got = i < actual.size() ? actual[i] : "(none)";
        const std::string wanted = i < expected.size() ? expected[i] : "(none)";
        if (got != wanted) {
            return ::testing::AssertionFailure()
                   << "line " << i << " is\n  " << got.substr(0, kShown) << "\ninstead of\n  "
                   << wanted.substr(0, kShown) << "\n(" << actual.size() << " lines, "
                   << expected.size() << " expected)";
        }
    }
    return ::testing::AssertionSuccess();
}

// A `cyclone-peer receive` that has its readers; nullptr if it did not get them in time.
std::unique_ptr<Process> start_cyclone_receiver(std::uint32_t domain, const std::string& name,
                                                const std::string& topic, int count) {
    auto peer = std::make_unique<Process>(
        CYCLONE_PEER_PATH,
        std::vector<std::string>{"receive", "--as", name, "--topic", topic, "--count",
                                 std::to_string(count), "--timeout", "15", "--domain",
                                 std::to_string(domain)},
        kCycloneEnvironment);
    if (!peer->wait_for_line_containing("ready", 10s)) return nullptr;
    return peer;
}

// A `cyclone-peer send` with `args`, which ends once every reader has acknowledged the message.
std::unique_ptr<Process> start_cyclone_sender(std::uint32_t domain, std::vector<std::string> args) {
    args.insert(args.begin(), "send");
    args.insert(args.end(), {"--domain", std::to_string(domain), "--timeout", "10"});
    return std::make_unique<Process>(CYCLONE_PEER_PATH, args, kCycloneEnvironment);
}

::testing::AssertionResult ended_with_success(Process& process) {
    const auto status = process.wait(15s);
    if (!status) return ::testing::AssertionFailure() << "still running";
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return ::testing::AssertionFailure() << "ended with wait status " << *status;
    }
    return ::testing::AssertionSuccess();
}

struct PayloadSize {
    const char* name;
    std::size_t bytes;
};

void PrintTo(const PayloadSize& size, std::ostream* os) {
    *os << size.name;
}

const PayloadSize kPayloadSizes[] = {{"Empty", 0}, {"64KiB", 64 * 1024}, {"1MiB", 1024 * 1024}};

// The real service on domain 0, which it always joins.
class CycloneWithService : public ::testing::Test {
  protected:
    std::unique_ptr<Process> start_service() {
        auto service = std::make_unique<Process>(SERVICE_PATH, std::vector<std::string>{});
        EXPECT_TRUE(service->wait_for_line_containing("subscription on Telemetry", 10s))
            << "the service did not finish its set-up";
        return service;
    }

    // The service's dump lines, read until `count` have come and then for a little longer, so
    // that one too many shows.
    static std::vector<std::string> dump_lines(Process& service, std::size_t count) {
        std::vector<std::string> dumps;
        const auto deadline = Clock::now() + 10s;
        while (dumps.size() < count && Clock::now() < deadline) {
            const auto line = service.read_line(1s);
            if (line && is_dump_line(*line)) dumps.push_back(*line);
        }
        for (const auto& line : service.lines_during(300ms)) {
            if (is_dump_line(line)) dumps.push_back(line);
        }
        return dumps;
    }

    TestDomain domain{0};
};

TEST_F(CycloneWithService, GetsItsCommandEvery3Seconds) {
    auto gnss = start_cyclone_receiver(domain.id(), kGnssName, "Command", 4);
    ASSERT_TRUE(gnss);
    auto service = start_service();

    std::vector<Clock::time_point> arrivals;
    for (int i = 0; i < 4; ++i) {
        const auto line = gnss->read_line(5s);
        ASSERT_TRUE(line) << "command " << i << " did not come";
        arrivals.push_back(Clock::now());
        const auto message = parse_peer_line(*line);
        ASSERT_TRUE(message) << *line;
        EXPECT_EQ(message->topic, "Command");
        EXPECT_EQ(message->source, kServiceName);
        EXPECT_EQ(message->dest, kGnssName);
        EXPECT_EQ(message->type, "command");
        EXPECT_EQ(message->extra1, "");
        EXPECT_EQ(message->extra2, "");
        EXPECT_EQ(message->data, kCommand);
    }
    test_support::expect_three_second_period(arrivals);
}

TEST_F(CycloneWithService, SendsWhatTheServiceDumpsOrIgnores) {
    auto service = start_service();
    struct Send {
        const char* topic;
        std::string dest;
        const char* type;
        Bytes data;
    };
    const Send sends[] = {
        {"Command", kServiceName, "command", kCommand},
        {"Command", kGnssName, "command", {1}},
        {"Telemetry", kServiceName, "telemetry", {0x00, 0x0F, 0x10}},
        {"Telemetry", kServiceName + "_2", "telemetry", {2}},
        {"Command", "gnss_hardware_service", "command", {3}},
        {"Command", kServiceName, "x\ny", {}},
    };
    std::vector<std::string> expected;
    for (const auto& send : sends) {
        SCOPED_TRACE(std::string(send.topic) + " to " + send.dest);
        // Each ends before the next starts; their dumps are small enough to wait in the pipe.
        auto sender = start_cyclone_sender(
            domain.id(),
            {"--from", kGnssName, "--to", send.dest, "--topic", send.topic, "--type", send.type,
             "--data", to_hex(send.data), "--extra1", "first extra", "--extra2", "second extra"});
        ASSERT_TRUE(ended_with_success(*sender));
        if (send.dest == kServiceName) {
            for (auto& line :
                 split_lines(dump::format_message(send.topic, kGnssName, send.dest, send.type,
                                                  send.data.data(), send.data.size()))) {
                expected.push_back(line);
            }
        }
    }
    EXPECT_TRUE(same_lines(dump_lines(*service, expected.size()), expected));
}

class CycloneToService : public CycloneWithService,
                         public ::testing::WithParamInterface<PayloadSize> {};

TEST_P(CycloneToService, PayloadIsDumpedWhole) {
    auto service = start_service();
    const Bytes payload = size_pattern(GetParam().bytes);

    auto sender =
        start_cyclone_sender(domain.id(), {"--from", kGnssName, "--to", kServiceName, "--topic",
                                           "Telemetry", "--size", std::to_string(payload.size())});
    // Read while the sender waits for its acknowledgement: a dump larger than the pipe holds
    // stops the service's bus thread until it is read.
    const auto expected = split_lines(dump::format_message(
        "Telemetry", kGnssName, kServiceName, "telemetry", payload.data(), payload.size()));
    EXPECT_TRUE(same_lines(dump_lines(*service, expected.size()), expected));
    EXPECT_TRUE(ended_with_success(*sender));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CycloneToService, ::testing::ValuesIn(kPayloadSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// A Korvan participant in this process, on a domain of its own.
class CycloneWithKorvan : public ::testing::Test {
  protected:
    TestDomain domain;
};

TEST_F(CycloneWithKorvan, TextsArriveExactly) {
    BusPeer korvan(domain.id(), kServiceName);
    korvan.subscribe("Telemetry", "dest = '" + kServiceName + "'");
    // Texts that a shell or a careless encoder would change: spaces, a newline, UTF-8, a
    // backslash, an empty one.
    const std::string type = "type with spaces";
    const std::string extra1 = "line one\nline two \\ caf\xC3\xA9";
    const std::string extra2 = "";

    auto sender = start_cyclone_sender(
        domain.id(), {"--from", kGnssName, "--to", kServiceName, "--topic", "Telemetry", "--type",
                      type, "--extra1", extra1, "--extra2", extra2, "--data", "00ff7f80"});
    ASSERT_TRUE(ended_with_success(*sender));
    ASSERT_TRUE(korvan.wait_for_messages(1, 5s));
    const auto got = korvan.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "Telemetry");
    EXPECT_EQ(got[0].source, kGnssName);
    EXPECT_EQ(got[0].dest, kServiceName);
    EXPECT_EQ(got[0].type, type);
    EXPECT_EQ(got[0].extra1, extra1);
    EXPECT_EQ(got[0].extra2, extra2);
    EXPECT_EQ(got[0].data, (Bytes{0x00, 0xFF, 0x7F, 0x80}));
}

TEST_F(CycloneWithKorvan, ReaderThatCannotReadTheBusIsReported) {
    BusPeer korvan(domain.id(), kServiceName);
    korvan.bus().create_pub("Command");
    Process reader(CYCLONE_PEER_PATH,
                   {"receive", "--as", kGnssName, "--topic", "Command", "--representation", "XCDR2",
                    "--timeout", "15", "--domain", std::to_string(domain.id())},
                   kCycloneEnvironment);
    EXPECT_TRUE(korvan.wait_for_log(
        [](const std::string& line) {
            return line == "a subscriber on Command of participant " + kGnssName +
                               " accepts only XCDR2 and cannot read this bus (XCDR1); nothing is "
                               "sent to it";
        },
        10s));
}

class KorvanToCyclone : public CycloneWithKorvan,
                        public ::testing::WithParamInterface<PayloadSize> {};

TEST_P(KorvanToCyclone, PayloadArrivesWhole) {
    // Until stopped: the sentinel below may or may not be printed.
    auto gnss = start_cyclone_receiver(domain.id(), kGnssName, "Telemetry", 0);
    ASSERT_TRUE(gnss);
    BusPeer korvan(domain.id(), kServiceName);
    korvan.bus().create_pub("Telemetry");
    ASSERT_TRUE(korvan.bus().wait_for_subscribers("Telemetry", 1, 10s));
    // The writer matches when it learns of the reader, which may not know the writer yet. A
    // Cyclone DDS volatile reader starts after the last sample of the first heartbeat it takes
    // from a writer: the writer's first one, sent on the match, is dropped if it comes before the
    // reader knows the writer, and the next rides inside a message of more than two fragments,
    // which the reader then skips as older than its start (1 MiB: nothing in 1 of 60 runs on two
    // busy cores). The reader acknowledges only in answer to a heartbeat, so once a sentinel is
    // acknowledged the reader has its start; the sentinel itself may or may not be printed.
    const Bytes none;
    korvan.bus().publish("Telemetry", kServiceName, kGnssName, "sentinel", none.data(), 0, "", "");
    ASSERT_TRUE(korvan.bus().wait_for_delivery("Telemetry", 10s)) << "no sentinel acknowledged";
    const Bytes payload = size_pattern(GetParam().bytes);

    korvan.bus().publish("Telemetry", kServiceName, kGnssName, "telemetry", payload.data(),
                         payload.size(), "first extra", "second\textra");
    // The sentinel, if printed, comes first.
    const auto line = gnss->wait_for_line(
        [](const std::string& text) {
            const auto message = parse_peer_line(text);
            return !message || message->type != "sentinel";
        },
        10s);
    ASSERT_TRUE(line) << "nothing arrived";
    const auto message = parse_peer_line(*line);
    ASSERT_TRUE(message) << line->substr(0, 200);
    EXPECT_EQ(message->topic, "Telemetry");
    EXPECT_EQ(message->source, kServiceName);
    EXPECT_EQ(message->dest, kGnssName);
    EXPECT_EQ(message->type, "telemetry");
    EXPECT_EQ(message->extra1, "first extra");
    EXPECT_EQ(message->extra2, "second\textra");
    EXPECT_EQ(message->data.size(), payload.size());
    EXPECT_TRUE(message->data == payload) << "the payload arrived changed";
    gnss->signal(SIGTERM);
    EXPECT_TRUE(ended_with_success(*gnss));
}

INSTANTIATE_TEST_SUITE_P(Sizes, KorvanToCyclone, ::testing::ValuesIn(kPayloadSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// Who subscribes to the messages for a destination, in a routing case.
enum class Reader {
    korvan_addressee,   // a Korvan participant named as the destination, filtering for it
    cyclone_addressee,  // a Cyclone DDS participant named so, in no partition
    korvan_claimant,    // a Korvan participant of another name filtering for the destination
};

struct RoutingCase {
    const char* name;
    // The messages go to each in turn; the bystander watches those to the first.
    std::vector<std::string> dests;
    std::vector<std::pair<Reader, std::string>> readers;
    std::size_t payload;
    // Whether the messages stop reaching a bystander in no partition, once the sender has seen
    // that every subscription of the destination is its own in its partition.
    bool bystander_spared;
};

void PrintTo(const RoutingCase& routing, std::ostream* os) {
    *os << routing.name;
}

const RoutingCase kRoutingCases[] = {
    {"KorvanAddressee", {"Reader_X"}, {{Reader::korvan_addressee, "Reader_X"}}, 4, true},
    {"ThirdPartyAddressee", {"Reader_X"}, {{Reader::cyclone_addressee, "Reader_X"}}, 4, false},
    {"ClaimFromAnotherParticipant",
     {"Reader_X"},
     {{Reader::korvan_addressee, "Reader_X"}, {Reader::korvan_claimant, "Reader_X"}},
     4,
     false},
    {"TwoAddressees64KiB",
     {"Reader_X", "Reader_Z"},
     {{Reader::korvan_addressee, "Reader_X"}, {Reader::korvan_addressee, "Reader_Z"}},
     64 * 1024,
     true},
    {"TwoAddressees1MiB",
     {"Reader_X", "Reader_Z"},
     {{Reader::korvan_addressee, "Reader_X"}, {Reader::korvan_addressee, "Reader_Z"}},
     1024 * 1024,
     true},
};

class Routing : public CycloneWithKorvan, public ::testing::WithParamInterface<RoutingCase> {
  protected:
    // The numbers (extra1) of the messages on `lines` to `dest`, sentinels left out.
    static std::vector<int> numbers_to(const std::vector<std::string>& lines,
                                       const std::string& dest, std::size_t payload) {
        std::vector<int> numbers;
        for (const auto& line : lines) {
            const auto message = parse_peer_line(line);
            if (!message || message->type == "sentinel" || message->dest != dest) continue;
            EXPECT_EQ(message->data, size_pattern(payload)) << "message " << message->extra1;
            numbers.push_back(std::stoi(message->extra1));
        }
        return numbers;
    }

    // Every line the peer prints until it has been quiet for a second.
    static std::vector<std::string> lines_until_quiet(Process& peer) {
        std::vector<std::string> lines;
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            auto line = peer.read_line(1s);
            if (!line) break;
            lines.push_back(std::move(*line));
        }
        return lines;
    }
};

// Each message reaches every subscriber that would have had it in the default partition, in
// order, whole and once, through a change of writer; and one in no partition that watches
// another's traffic stops getting it only where the destination proved its subscriptions.
TEST_P(Routing, EveryAddresseeGetsItsMessagesInOrderAndOnlyProvenOnesSpareTheOthers) {
    const RoutingCase& routing = GetParam();
    const std::string id = std::to_string(domain.id());
    Process bystander(CYCLONE_PEER_PATH,
                      {"receive", "--as", "Bystander", "--addressed-to", routing.dests[0],
                       "--topic", "Command", "--timeout", "40", "--domain", id},
                      kCycloneEnvironment);
    ASSERT_TRUE(bystander.wait_for_line_containing("ready", 10s));
    std::vector<std::pair<std::unique_ptr<BusPeer>, std::string>> korvan_readers;
    std::vector<std::pair<std::unique_ptr<Process>, std::string>> cyclone_readers;
    for (const auto& [kind, dest] : routing.readers) {
        if (kind == Reader::cyclone_addressee) {
            cyclone_readers.emplace_back(start_cyclone_receiver(domain.id(), dest, "Command", 0),
                                         dest);
            ASSERT_TRUE(cyclone_readers.back().first);
            continue;
        }
        const std::string name = kind == Reader::korvan_addressee ? dest : "Claimant";
        korvan_readers.emplace_back(std::make_unique<BusPeer>(domain.id(), name), dest);
        korvan_readers.back().first->subscribe("Command", "dest = '" + dest + "'");
    }
    BusPeer sender(domain.id(), "Sender");
    sender.bus().create_pub("Command");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1 + routing.readers.size(), 10s));
    // Once acknowledged, a Cyclone reader has its start (see KorvanToCyclone).
    for (const auto& dest : routing.dests) {
        sender.bus().publish("Command", "Sender", dest, "sentinel", nullptr, 0, "", "");
    }
    ASSERT_TRUE(sender.bus().wait_for_delivery("Command", 10s)) << "no sentinel acknowledged";

    // Paced, so that a change of writer comes while messages are still being sent, whatever
    // the time discovery takes.
    const int count = routing.payload > 1024 ? 150 : 300;
    const auto pace = routing.payload > 1024 ? 20ms : 10ms;
    const Bytes payload = size_pattern(routing.payload);
    std::map<std::string, std::vector<int>> sent;
    for (int i = 0; i < count; ++i) {
        const std::string& dest = routing.dests[i % routing.dests.size()];
        sender.bus().publish("Command", "Sender", dest, "command", payload.data(), payload.size(),
                             std::to_string(i), "");
        sent[dest].push_back(i);
        std::this_thread::sleep_for(pace);
    }
    ASSERT_TRUE(sender.bus().wait_for_delivery("Command", 20s)) << "not all acknowledged";

    for (auto& [peer, dest] : korvan_readers) {
        ASSERT_TRUE(peer->wait_for_messages(sent[dest].size() + 1, 10s));
        std::vector<int> numbers;
        for (const auto& message : peer->messages()) {
            if (message.type == "sentinel") continue;
            EXPECT_EQ(message.dest, dest);
            EXPECT_TRUE(message.data == payload) << "message " << message.extra1 << " changed";
            numbers.push_back(std::stoi(message.extra1));
        }
        EXPECT_EQ(numbers, sent[dest]) << "to " << dest;
    }
    for (auto& [peer, dest] : cyclone_readers) {
        EXPECT_EQ(numbers_to(lines_until_quiet(*peer), dest, routing.payload), sent[dest])
            << "to " << dest;
    }
    const auto watched =
        numbers_to(lines_until_quiet(bystander), routing.dests[0], routing.payload);
    const auto& to_watched = sent[routing.dests[0]];
    // What reached it came before the change: the first messages and no others.
    ASSERT_LE(watched.size(), to_watched.size());
    EXPECT_TRUE(std::equal(watched.begin(), watched.end(), to_watched.begin()))
        << "the bystander got " << watched.size() << " messages, not the first ones";
    if (routing.bystander_spared) {
        EXPECT_LT(watched.size(), to_watched.size()) << "the bystander got every message";
    } else {
        EXPECT_EQ(watched.size(), to_watched.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Routing, ::testing::ValuesIn(kRoutingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
