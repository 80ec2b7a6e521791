// What the service endpoint asks of the bus layer, and in what order, against the recorder.
#include <gtest/gtest.h>

#include "GnssHS.hpp"
#include "Output.hpp"
#include "RecordingKorvan.hpp"

namespace {

using recording::Call;
using recording::calls;

using Handler = void (*)(std::string, std::string, std::string, std::string, std::string,
                         const std::vector<std::uint8_t>&);
using Sink = void (*)(const std::string&);

// Expected for both subscriptions whatever name the participant is given.
const std::string kFilter = "dest = 'Gnss_Hardware_Service'";

// Gives each test a null GnssHS_part and an empty record. Both are global, so without the reset
// GnssHS_init would find the participant of an earlier test and do nothing.
class Endpoint : public ::testing::Test {
  protected:
    // Each test starts with no participant; the previous one is the recorder's, left behind.
    void SetUp() override {
        GnssHS_part = nullptr;
        recording::reset();
    }

    // Reduces the record to its operation names in call order, so one comparison checks the
    // sequence, the count and the absence of extra calls.
    static std::vector<std::string> operations() {
        std::vector<std::string> names;
        for (const Call& call : calls()) names.push_back(call.operation);
        return names;
    }
};

TEST_F(Endpoint, InitJoinsThenOpensBothPublishersBeforeBothSubscriptions) {
    GnssHS_init(0, "Gnss_Hardware_Service");

    ASSERT_NE(GnssHS_part, nullptr);
    // Fatal on a mismatch, because the lines below index the record from 0 to 4 and rely on this
    // order.
    ASSERT_EQ(operations(), (std::vector<std::string>{"construct", "create_pub", "create_pub",
                                                      "create_sub", "create_sub"}));
    const Call& construct = calls()[0];
    EXPECT_EQ(construct.texts, std::vector<std::string>{"Gnss_Hardware_Service"});
    // The first number is the one passed to GnssHS_init; 3000 is not passed by the caller.
    EXPECT_EQ(construct.numbers, (std::vector<unsigned long>{0, 3000}));
    // target() gives null unless the stored callable has exactly this function pointer type, so a
    // lambda around GnssHSWriteLog would fail here. The check must come before the dereference.
    ASSERT_NE(construct.sink.target<Sink>(), nullptr);
    EXPECT_EQ(*construct.sink.target<Sink>(), &GnssHSWriteLog);

    EXPECT_EQ(calls()[1].texts, std::vector<std::string>{"Command"});
    EXPECT_EQ(calls()[2].texts, std::vector<std::string>{"Telemetry"});

    // Listed in the order the subscriptions are made, since the index also picks the recorded
    // call.
    const std::pair<const char*, Handler> subscriptions[] = {{"Command", &command_callback},
                                                             {"Telemetry", &telemetry_callback}};
    for (std::size_t i = 0; i < 2; ++i) {
        // Skips the construct and the two create_pub calls: i = 0 is call 3 and i = 1 is call 4.
        const Call& sub = calls()[3 + i];
        EXPECT_EQ(sub.texts, (std::vector<std::string>{subscriptions[i].first, kFilter}));
        // Worked out at run time because the answer depends on what standard output is where the
        // tests run.
        const auto promise = static_cast<unsigned long>(dump::stdout_never_waits()
                                                            ? korvan::HandlerPromise::never_blocks
                                                            : korvan::HandlerPromise::none);
        EXPECT_EQ(sub.numbers, (std::vector<unsigned long>{0, promise}))
            << "no filter parameters, and dumps promised never to block only where standard "
               "output cannot wait for a reader";
        ASSERT_NE(sub.handler.target<Handler>(), nullptr);
        EXPECT_EQ(*sub.handler.target<Handler>(), subscriptions[i].second);
    }
}

TEST_F(Endpoint, SecondInitLeavesTheBusUntouched) {
    GnssHS_init(0, "Gnss_Hardware_Service");
    korvan::Korvan* first = GnssHS_part;
    // Drops the five calls of the first init, so that anything recorded afterwards comes from the
    // second.
    recording::reset();

    // Both arguments differ from the first call, which shows that an existing participant wins
    // over new arguments.
    GnssHS_init(5, "Another_Name");

    EXPECT_EQ(GnssHS_part, first);
    EXPECT_TRUE(calls().empty());
}

// Init records calls 0 to 4, then the command is call 5 and the telemetry call 6. The given name
// may appear in the construct call only; filters and message sources keep the fixed one.
TEST_F(Endpoint, AnotherNameNamesTheParticipantOnly) {
    GnssHS_init(7, "Other_Name");
    const std::uint8_t byte = 1;
    GnssHS_command_Pub(&byte, "x", 1);
    GnssHS_telemetry_Pub(&byte, "x", 1);

    EXPECT_EQ(calls()[0].texts, std::vector<std::string>{"Other_Name"});
    EXPECT_EQ(calls()[0].numbers[0], 7u);
    EXPECT_EQ(calls()[3].texts[1], kFilter);
    EXPECT_EQ(calls()[4].texts[1], kFilter);
    EXPECT_EQ(calls()[5].texts[1], "Gnss_Hardware_Service");
    EXPECT_EQ(calls()[6].texts[1], "Gnss_Hardware_Service");
}

TEST_F(Endpoint, ConstructorThatRaisesLeavesNoParticipantAndInitCanRetry) {
    // Names the operation that is to raise. It does so once: the second init below gets past the
    // same operation.
    recording::fail_next() = "construct";
    EXPECT_THROW(GnssHS_init(0, "Gnss_Hardware_Service"), korvan::KorvanError);
    EXPECT_EQ(GnssHS_part, nullptr);
    EXPECT_EQ(operations(), std::vector<std::string>{"construct"});

    GnssHS_init(0, "Gnss_Hardware_Service");
    EXPECT_NE(GnssHS_part, nullptr);
    // The failed construct is recorded too, so the total is 1 + 5 = 6.
    EXPECT_EQ(operations().size(), 6u);
}

// In contrast to a failed constructor, the pointer is already set when a subscription raises. A
// later init therefore returns early and does not make up for the missing subscription.
TEST_F(Endpoint, FailureAfterJoiningKeepsTheParticipant) {
    recording::fail_next() = "create_sub";
    EXPECT_THROW(GnssHS_init(0, "Gnss_Hardware_Service"), korvan::KorvanError);
    EXPECT_NE(GnssHS_part, nullptr);
    recording::reset();

    GnssHS_init(0, "Gnss_Hardware_Service");
    EXPECT_TRUE(calls().empty());
}

struct SendCase {
    const char* name;
    // Both senders have this signature, so one test body serves the two topics.
    void (*send)(const void*, std::string, std::uint16_t);
    const char* topic;
    const char* type;
    std::uint16_t length;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class Send : public ::testing::TestWithParam<SendCase> {};

TEST_P(Send, PublishesOnceWithTheFixedSourceAndEmptyExtras) {
    // This suite does not derive from Endpoint, so it clears the participant itself; otherwise
    // init might do nothing.
    GnssHS_part = nullptr;
    GnssHS_init(0, "Gnss_Hardware_Service");
    // Drops what init recorded, which leaves the publish as the only call, at index 0.
    recording::reset();
    const SendCase& c = GetParam();
    // Sized for the longest case, as each send is given a length within this array; bytes after
    // the first two are zero.
    static const std::uint8_t payload[65535] = {0x55, 0xAA};

    c.send(payload, "Gnss_Service", c.length);

    ASSERT_EQ(calls().size(), 1u);
    const Call& publish = calls()[0];
    EXPECT_EQ(publish.operation, "publish");
    // In order: topic, source, destination, type and two empty extras. The text given to the
    // sender is the destination, while the source is fixed.
    EXPECT_EQ(publish.texts, (std::vector<std::string>{c.topic, "Gnss_Hardware_Service",
                                                       "Gnss_Service", c.type, "", ""}));
    EXPECT_EQ(publish.data, payload) << "the caller's bytes, not a copy";
    EXPECT_EQ(publish.numbers, std::vector<unsigned long>{c.length});
}

// The lengths include both ends of std::uint16_t, 0 and 65535, which must reach the bus layer
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    BothTopics, Send,
    ::testing::Values(SendCase{"command", &GnssHS_command_Pub, "Command", "command", 4},
                      SendCase{"telemetry", &GnssHS_telemetry_Pub, "Telemetry", "telemetry", 4},
                      SendCase{"command_empty", &GnssHS_command_Pub, "Command", "command", 0},
                      SendCase{"telemetry_longest", &GnssHS_telemetry_Pub, "Telemetry", "telemetry",
                               65535}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole output is compared, so hidden1 or hidden2 appearing anywhere would fail. Running both
// callbacks in one capture also shows that the dumps follow each other with no blank line between.
TEST(Callbacks, DumpTheMessageWithoutTheExtraTexts) {
    const std::vector<std::uint8_t> payload = {0x00, 0x0F, 0x10};
    ::testing::internal::CaptureStdout();
    command_callback("Gnss_Service", "Gnss_Hardware_Service", "command", "hidden1", "hidden2",
                     payload);
    // The braces make an empty vector, which gives a count of 0 and a data line ending in a blank.
    telemetry_callback("Gnss_Service", "Gnss_Hardware_Service", "telemetry", "", "", {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Command received from Gnss_Service to Gnss_Hardware_Service\n"
              "Type: command\n"
              "Data (3 bytes): 0, F, 10\n"
              "Telemetry received from Gnss_Service to Gnss_Hardware_Service\n"
              "Type: telemetry\n"
              "Data (0 bytes): \n");
}

TEST(Callbacks, LogSinkWritesEachLineUnchangedWithOneNewline) {
    ::testing::internal::CaptureStdout();
    GnssHSWriteLog("joined domain 0 as Gnss_Hardware_Service");
    // An empty line still gets its newline, hence the two in a row in the expected text.
    GnssHSWriteLog("");
    GnssHSWriteLog("  spaced  ");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "joined domain 0 as Gnss_Hardware_Service\n\n  spaced  \n");
}

}  // namespace
