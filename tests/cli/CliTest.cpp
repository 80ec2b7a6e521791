// The korvan program as a real process, against peers on a domain of its own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "BusPeer.hpp"
#include "Capture.hpp"
#include "Dump.hpp"
#include "KorvanCli.hpp"
#include "MessageLines.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using cli_test::on_domain;
using cli_test::run_korvan;
using cli_test::start_korvan;
using test_support::BusPeer;
using test_support::TestDomain;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sent as a payload and compared with what arrives, in the text dumps, the JSON lines and the
// captures.
const Bytes kCommand = {0x55, 0xAA, 0x55, 0xAA};
// The help and man page cases walk this list, so a verb added here must have an entry in the
// overview, a help text with examples and a man page of its own.
const std::vector<std::string> kVerbs = {
    "send",         "listen", "spy",  "hz",    "bw",     "record",          "replay",
    "capture-info", "topics", "info", "peers", "doctor", "discovery-server"};
const std::string kVersion = "korvan " KORVAN_VERSION;
const char* const kStart = "2026-01-02T03:04:05.000000Z";
// Where cut-capture's last line ends.
constexpr std::size_t kCutAt = 40;

// The size is also the seed, and the generator's sequence is fixed by the standard, so the same
// size gives the same bytes on each call. That lets a test work out a file's contents again
// instead of keeping them.
Bytes random_bytes(std::size_t size) {
    std::mt19937 generator(size);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Files the cases refer to, made once.
class Files : public ::testing::Environment {
  public:
    // The process id keeps two runs of this program at the same time out of each other's files.
    // The parameter tables build paths from here before SetUp has made the folder, so this must
    // depend on nothing that SetUp does.
    static std::string dir() {
        return ::testing::TempDir() + "korvan-cli-" + std::to_string(::getpid());
    }
    static std::string path(const std::string& name) { return dir() + "/" + name; }
    // The length of the name sets the size, 160000 bytes for "file" and 200000 for "stdin", so the
    // two differ in size and content and one cannot pass for the other. The CliSend table takes
    // its expected payloads from here without opening a file.
    static Bytes contents(const std::string& name) { return random_bytes(name.size() * 40000); }

    // Runs once, before the first test. The tests share these files, so a test that writes one
    // needs a name of its own, as "recorded", "limited" and "senders" are.
    void SetUp() override {
        std::system(("mkdir -p " + dir()).c_str());
        for (const char* name : {"file", "stdin"}) {
            const Bytes bytes = contents(name);
            std::ofstream(path(name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        // Left without its closing brace so that each file can finish it differently: bad-capture
        // adds a receive time and then a second line that lacks a source, while untimed-capture
        // closes it with no time at all.
        const std::string message =
            R"({"topic":"Command","source":"s","dest":"d","type":"t","payload":"01")";
        std::ofstream(path("bad-capture")) << message << ",\"received\":\"" << kStart << "\"}\n"
                                           << R"({"topic":"Command"})"
                                           << "\n";
        std::ofstream(path("untimed-capture")) << message << "}\n";
        // One blank line: the file can be read, but there is no message in it, which replay must
        // tell apart from a file it cannot open.
        std::ofstream(path("empty-capture")) << "\n";
        // For the completion: a name with a space, and a folder.
        std::ofstream(path("spaced name"));
        ::mkdir(path("folder").c_str(), 0700);
        // Three messages 0.6 s apart, each with texts that only an exact replay keeps.
        std::ofstream capture(path("capture"));
        // The same but the third, of which only what a full disk let through.
        std::ofstream cut(path("cut-capture"));
        // The first payload byte is the message's index, which lets a test put arrivals back in
        // order. The receive times are 0, 600 and 1200 ms after the epoch, and the middle message
        // alone goes to Telemetry. The texts hold a backslash, a control byte, a newline and a
        // two-byte UTF-8 character.
        for (int i = 0; i < 3; ++i) {
            const Bytes data = {static_cast<std::uint8_t>(i), 0xFF};
            const std::string line = cli::json_line(
                {i == 1 ? "Telemetry" : "Command", "s\\\x01", "somebody", "t\ny", "", "\xC3\xA9",
                 data,
                 std::chrono::system_clock::time_point{} + std::chrono::milliseconds(600 * i)});
            // json_line ends its line with the newline itself, so none is added here. The cut file
            // gets the first two lines whole and the first 40 bytes of the third, with no newline
            // after them.
            capture << line;
            cut << (i < 2 ? line : line.substr(0, kCutAt));
        }
        // Sparse: more than one message can carry, in no space at all.
        std::FILE* big = std::fopen(path("big").c_str(), "w");
        // 5 GiB is past the 4 GiB that the payload's 32-bit length can count. Extending an empty
        // file with ftruncate leaves a hole, so the size is real to a reader while the disk stores
        // next to nothing.
        ASSERT_EQ(::ftruncate(::fileno(big), 5ll << 30), 0);
        std::fclose(big);
    }
    void TearDown() override { std::system(("rm -rf " + dir()).c_str()); }
};

// Initialising this variable registers the environment before the tests start. GoogleTest owns the
// object from then on and deletes it, so the pointer must not be deleted here.
const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new Files);

// A domain of its own, and a peer on it that records what is addressed to "receiver".
class Cli : public ::testing::Test {
  protected:
    // Held by the base fixture, so it outlives the peers and processes of a test, including those
    // that CliListen keeps as members.
    TestDomain domain;

    // Puts the command on this test's domain. A verb that joins the bus without it would look for
    // its peers on another domain and find none.
    std::vector<std::string> args(std::vector<std::string> list) {
        return on_domain(domain.id(), std::move(list));
    }

    // Returns without waiting for a match, as the verb under test has to do its own waiting. The
    // name goes between single quotes in the filter, so it must not hold one itself.
    std::unique_ptr<BusPeer> receiver(const std::string& name = "receiver") {
        auto peer = std::make_unique<BusPeer>(domain.id(), name);
        peer->subscribe("Command", "dest = '" + name + "'");
        peer->subscribe("Telemetry", "dest = '" + name + "'");
        return peer;
    }

    // A peer with publishers on both topics, that has matched that many subscribers on each.
    std::unique_ptr<BusPeer> sender(std::size_t on_command, std::size_t on_telemetry) {
        // Waits for the matches before handing the peer over, because the writers are volatile: a
        // message published before a reader matched would not be kept for it. The counts cover all
        // subscriptions to the topic, whatever their filter, so a test must add up the processes
        // it started. Zero asks for no subscriber.
        auto peer = std::make_unique<BusPeer>(domain.id(), "sender");
        for (const auto& [topic, subscribers] :
             {std::pair{"Command", on_command}, std::pair{"Telemetry", on_telemetry}}) {
            peer->bus().create_pub(topic);
            EXPECT_TRUE(peer->bus().wait_for_subscribers(topic, subscribers, 10s)) << topic;
        }
        return peer;
    }

    // The source and the two extra texts are the same for each message, and the cases that check
    // "sender", "e1" and "e2" rely on that.
    static void publish(BusPeer& peer, const std::string& topic, const std::string& dest,
                        const std::string& type, const Bytes& data) {
        peer.bus().publish(topic, "sender", dest, type, data.data(), data.size(), "e1", "e2");
    }
};

// The message is compared as a prefix of the line, so an entry may stop before the part it does
// not care about, such as a hint at the end.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // "{domain}" stands for the test's domain
    int status;
    std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class CliErrors : public Cli, public ::testing::WithParamInterface<ErrorCase> {};

// The line must be the only one, on either success or failure of the bus part, so a usage text
// printed after the error would fail here.
TEST_P(CliErrors, GiveOneLineAndTheirStatus) {
    std::vector<std::string> arguments;
    // The table is built before a fixture exists, so it cannot know the domain. The placeholder is
    // swapped for the number once the test has one. Entries without it must fail before the bus
    // matters.
    for (const std::string& arg : GetParam().args) {
        arguments.push_back(arg == "{domain}" ? std::to_string(domain.id()) : arg);
    }
    // Started before the process is, so the bound at the end covers its start-up as well. The
    // entries that do wait on the bus ask for 0.3 s, which leaves the 3 s bound plenty of room.
    const auto started = Clock::now();
    const auto finished = run_korvan(arguments, 10s);
    EXPECT_EQ(finished.status, GetParam().status);
    ASSERT_EQ(finished.lines.size(), 1u) << ::testing::PrintToString(finished.lines);
    EXPECT_EQ(finished.lines[0].rfind(GetParam().message, 0), 0u) << finished.lines[0];
    // Bad input is refused before the bus is joined, and a timeout is kept.
    EXPECT_LT(Clock::now() - started, 3s);
}

// Status 2 goes with arguments or input files that are refused, status 1 with a bus that did not
// give what was asked. The limit of 232 for the domain comes from the RTPS port numbers: 7400 +
// 250 * 232 is 65400, while 233 gives 65650, past the last port. A rate of 1e-8 means 100000000
// seconds a message, ten times the longest allowed. Start 1.3 lies just past the capture's last
// message at 1.2 s. The first text of each entry becomes part of the test's name, so it must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, CliErrors,
    ::testing::Values(
        ErrorCase{"UnknownVerb", {"publish"}, 2, "korvan: unknown verb 'publish'"},
        ErrorCase{"HelpOfUnknownVerb", {"help", "publish"}, 2, "korvan: unknown verb 'publish'"},
        ErrorCase{"UnknownFlag",
                  {"send", "--to", "x", "--bogus"},
                  2,
                  "korvan send: unknown flag '--bogus' (see korvan send --help)"},
        ErrorCase{"MissingDestination", {"send", "55"}, 2, "korvan send: --to is required"},
        ErrorCase{"EmptyDestination",
                  {"send", "--to", ""},
                  2,
                  "korvan send: --to wants a name, not an empty text"},
        ErrorCase{"BadHex",
                  {"send", "--to", "x", "55", "GG"},
                  2,
                  "korvan send: bad hex byte 'GG' in the payload"},
        ErrorCase{"RateZero",
                  {"send", "--to", "x", "--rate", "0"},
                  2,
                  "korvan send: --rate wants a number above 0, not '0'"},
        // A period past what the clock counts put every message due at once.
        ErrorCase{"RateBelowOneInTheLongestWait",
                  {"send", "--to", "x", "--rate", "1e-11"},
                  2,
                  "korvan send: --rate wants at least one message in 10000000 seconds, not "
                  "'1e-11'"},
        ErrorCase{"ReplayRateBelowOneInTheLongestWait",
                  {"replay", Files::path("capture"), "--rate", "1e-8"},
                  2,
                  "korvan replay: --rate wants at least one message in 10000000 seconds"},
        ErrorCase{"CountZero",
                  {"send", "--to", "x", "--count", "0"},
                  2,
                  "korvan send: --count wants a whole number from 1"},
        ErrorCase{"UnknownTopic",
                  {"send", "--to", "x", "--topic", "Status"},
                  2,
                  "korvan send: --topic wants Command or Telemetry, not 'Status'"},
        ErrorCase{"MissingFile",
                  {"send", "--to", "x", "--file", "/no/such/file"},
                  2,
                  "korvan send: cannot read '/no/such/file': No such file or directory"},
        ErrorCase{"PayloadTooLarge",
                  {"send", "--to", "x", "--file", Files::path("big")},
                  2,
                  "korvan send: the payload is more than one message can carry"},
        ErrorCase{"HexAndFile",
                  {"send", "--to", "x", "--file", Files::path("file"), "01"},
                  2,
                  "korvan send: give the payload one way: as hex, with --file or with --text"},
        ErrorCase{"TextAndHex",
                  {"send", "--to", "x", "--text", "hello", "01"},
                  2,
                  "korvan send: give the payload one way: as hex, with --file or with --text"},
        ErrorCase{"TextAndFile",
                  {"send", "--to", "x", "--text", "", "--file", "-"},
                  2,
                  "korvan send: give the payload one way: as hex, with --file or with --text"},
        ErrorCase{"MissingValue",
                  {"send", "--to", "x", "--count"},
                  2,
                  "korvan send: --count needs a value (N)"},
        ErrorCase{"NoListenName", {"listen"}, 2, "korvan listen: --as is required"},
        ErrorCase{"QuoteInListenName",
                  {"listen", "--as", "it's"},
                  2,
                  "korvan listen: --as wants a name without a quote (')"},
        ErrorCase{"NegativeTimeout",
                  {"listen", "--as", "x", "--timeout", "-1"},
                  2,
                  "korvan listen: --timeout wants a number above 0, not '-1'"},
        ErrorCase{"ListenPositional",
                  {"listen", "--as", "x", "extra"},
                  2,
                  "korvan listen: unexpected argument 'extra'"},
        ErrorCase{"SwitchWithValue", {"spy", "--json=yes"}, 2, "korvan spy: --json takes no value"},
        ErrorCase{"SpyCountZero",
                  {"spy", "--count", "0"},
                  2,
                  "korvan spy: --count wants a whole number from 1"},
        ErrorCase{"WindowOfOne",
                  {"hz", "--window", "1"},
                  2,
                  "korvan hz: --window wants a whole number from 2 to 4294967295, not '1'"},
        ErrorCase{"BwTimeoutAndDuration",
                  {"bw", "--timeout", "1", "--duration", "2"},
                  2,
                  "korvan bw: give --timeout or --duration, not both"},
        ErrorCase{"RecordWithoutFile",
                  {"record", "--count", "1"},
                  2,
                  "korvan record: give one FILE to record into (- for standard output)"},
        ErrorCase{"RecordUnwritable",
                  {"record", "/no/such/dir/capture"},
                  2,
                  "korvan record: cannot write '/no/such/dir/capture': No such file or directory"},
        ErrorCase{"ReplayWithoutFile",
                  {"replay", "--rate", "1"},
                  2,
                  "korvan replay: give one FILE to replay, as record wrote it"},
        ErrorCase{"ReplayMissingFile",
                  {"replay", "/no/such/capture"},
                  2,
                  "korvan replay: cannot read '/no/such/capture': No such file or directory"},
        ErrorCase{"ReplayBadLine",
                  {"replay", Files::path("bad-capture")},
                  2,
                  "korvan replay: line 2 of '" + Files::path("bad-capture") +
                      "': no \"source\" (see korvan replay --help)"},
        ErrorCase{"ReplayWithoutTimes",
                  {"replay", Files::path("untimed-capture")},
                  2,
                  "korvan replay: message 1 has no \"received\" time to space it by; give --rate"},
        ErrorCase{"ReplayNothing",
                  {"replay", Files::path("empty-capture")},
                  2,
                  "korvan replay: '" + Files::path("empty-capture") + "' holds no messages"},
        ErrorCase{"ReplayEmptyDestination",
                  {"replay", Files::path("capture"), "--to="},
                  2,
                  "korvan replay: --to wants a name, not an empty text"},
        ErrorCase{"ReplayLoopOfStandardInput",
                  {"replay", "-", "--loop"},
                  2,
                  "korvan replay: --loop reads the file again, which standard input cannot be"},
        ErrorCase{"ReplayRateAndSpeed",
                  {"replay", Files::path("capture"), "--rate", "1", "--speed", "2"},
                  2,
                  "korvan replay: give --rate or --speed, not both"},
        ErrorCase{"ReplaySpeedZero",
                  {"replay", Files::path("capture"), "--speed", "0"},
                  2,
                  "korvan replay: --speed wants"},
        ErrorCase{
            "ReplayStartPastTheEnd",
            {"replay", Files::path("capture"), "--start", "1.3"},
            2,
            "korvan replay: '" + Files::path("capture") + "' holds no messages from --start on"},
        ErrorCase{"ReplayStartWithoutTimes",
                  {"replay", Files::path("untimed-capture"), "--rate", "1", "--start", "1"},
                  2,
                  "korvan replay: message 1 has no \"received\" time to take --start from"},
        ErrorCase{"CaptureInfoWithoutFile",
                  {"capture-info", "--json"},
                  2,
                  "korvan capture-info: give one FILE, as record wrote it"},
        ErrorCase{
            "CaptureInfoBadLine",
            {"capture-info", Files::path("bad-capture")},
            2,
            "korvan capture-info: line 2 of '" + Files::path("bad-capture") + "': no \"source\""},
        ErrorCase{"InfoWithoutTopic", {"info", "--wait", "1"}, 2, "korvan info: give one TOPIC"},
        ErrorCase{"WaitWithWatch",
                  {"peers", "--watch", "--wait", "1"},
                  2,
                  "korvan peers: --wait is for a list; --watch runs until stopped"},
        ErrorCase{"BadDomain",
                  {"peers", "--domain", "zero"},
                  2,
                  "korvan peers: --domain wants a whole number"},
        ErrorCase{"DomainBeyondPorts",
                  {"peers", "--domain", "233"},
                  2,
                  "korvan peers: --domain wants a whole number from 0 to 232, not '233' "
                  "(see korvan peers --help)"},
        ErrorCase{"NegativeDomain",
                  {"listen", "--as", "x", "--domain", "-1"},
                  2,
                  "korvan listen: --domain wants a whole number from 0 to 232, not '-1'"},
        ErrorCase{"TimeoutAndDuration",
                  {"listen", "--as", "x", "--timeout", "1", "--duration", "1"},
                  2,
                  "korvan listen: give --timeout or --duration, not both"},
        ErrorCase{"NoSubscriberInTime",
                  {"send", "--to", "x", "--domain", "{domain}", "--timeout", "0.3"},
                  1,
                  "korvan send: the subscription of x on Command did not match within 0.3 s; "
                  "nothing sent"},
        ErrorCase{
            "NotEnoughSubscribersInTime",
            {"send", "--to", "x", "--wait-peers", "1", "--domain", "{domain}", "--timeout", "0.3"},
            1,
            "korvan send: 1 subscriber(s) on Command did not match within 0.3 s; "
            "nothing sent"},
        ErrorCase{"NobodyThereWithoutAWait",
                  {"send", "--to", "x", "--wait-peers", "0", "--domain", "{domain}", "1"},
                  1,
                  "korvan send: no subscriber on Command had matched; nothing was delivered"},
        ErrorCase{"NobodyThereForAReplayWithoutAWait",
                  {"replay", Files::path("capture"), "--wait-peers", "0", "--rate", "100",
                   "--domain", "{domain}"},
                  1,
                  "korvan replay: no subscriber on Command had matched; nothing was delivered"},
        ErrorCase{"InfoOnATopicNobodyUses",
                  {"info", "Status", "--domain", "{domain}", "--wait", "0.3"},
                  1,
                  "korvan info: nobody publishes or subscribes to Status (gathered for 0.3 s)"},
        ErrorCase{"NothingToListenToInTime",
                  {"listen", "--as", "x", "--domain", "{domain}", "--timeout", "0.3"},
                  1,
                  "korvan listen: timed out after 0.3 s with 0 message(s)"}),
    [](const auto& info) { return info.param.name; });

// Ties kVerbs to the overview and to each verb's own help, and holds the three ways of asking for
// that help to the same form.
TEST(CliHelp, EveryVerbExplainsItselfWithAnExampleAndTheOverviewNamesThemAll) {
    const auto text_of = [](const cli_test::Finished& finished) {
        std::string text;
        for (const auto& line : finished.lines) text += line + "\n";
        return text;
    };
    const auto overview = run_korvan({"--help"}, 5s);
    EXPECT_EQ(overview.status, 0);
    // Alone, korvan did nothing asked of it, but shows what it could do.
    const auto alone = run_korvan({}, 5s);
    // The text is the same as for --help but the status is 2, so a script that lost its arguments
    // does not take the run for a success.
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.lines, overview.lines);
    const std::string text = text_of(overview);
    EXPECT_NE(text.find("korvan help VERB"), std::string::npos) << text;
    // The two leading spaces and the character after the verb make this a match on the whole
    // entry, so a verb that is merely part of a longer word does not count.
    for (const std::string& verb : kVerbs) {
        // A long name has its summary on the next line.
        EXPECT_TRUE(text.find("\n  " + verb + " ") != std::string::npos ||
                    text.find("\n  " + verb + "\n") != std::string::npos)
            << verb;
        // The third form puts an unknown flag after -h. Help must win over it, where the same flag
        // without -h is an error.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{verb, "--help"}, {"help", verb}, {verb, "-h", "--bogus"}}) {
            const auto help = run_korvan(args, 5s);
            EXPECT_EQ(help.status, 0);
            ASSERT_FALSE(help.lines.empty());
            EXPECT_EQ(help.lines[0].rfind("Usage: korvan " + verb + " ", 0), 0u) << help.lines[0];
            EXPECT_NE(text_of(help).find("\nExamples:\n  korvan "), std::string::npos)
                << text_of(help);
        }
        // The version is the program's, not the verb's, so the answer is the same line whichever
        // verb it is asked of.
        EXPECT_EQ(run_korvan({verb, "--version"}, 5s).lines, std::vector<std::string>{kVersion});
    }
    const auto version = run_korvan({"--version"}, 5s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.lines, std::vector<std::string>{kVersion});
}

// Loads the script that korvan prints for bash and calls its function as bash would, with the
// words typed so far, then compares the whole set of offers. An extra offer fails as much as a
// missing one.
TEST(CliCompletion, OffersTheVerbsTheirFlagsAndTheValuesTheyTake) {
    const std::string dir = Files::dir();
    const struct {
        std::string line;     // the command line so far; the last word is being completed
        std::string offered;  // the words offered, sorted, a | between
    } cases[] = {
        {"korvan ",
         "--help|--version|bw|capture-info|discovery-server|doctor|help|hz|info|listen|peers|"
         "record|replay|send|spy|topics"},
        {"korvan re", "record|replay"},
        {"korvan help s", "send|spy"},
        {"korvan send --t", "--text|--timeout|--to|--topic|--type"},
        {"korvan spy --topic ", "Command|Telemetry"},
        {"korvan listen --as ", ""},
        {"korvan send --file " + dir + "/fi", dir + "/file"},
        {"korvan replay " + dir + "/capt", dir + "/capture"},
        {"korvan replay " + dir + "/sp", dir + "/spaced name"},
        {"korvan send --file " + dir + "/fo", dir + "/folder/"},
        {"korvan info ", "Command|Telemetry"},
        // --topic= and --topic=Te, split into words as bash splits them.
        {"korvan spy --topic =", "Command|Telemetry"},
        {"korvan spy --topic = Te", "Telemetry"},
        {"korvan send --file = " + dir + "/capt", dir + "/capture"},
        {"korvan info --w", "--wait"},
        {"korvan hz --w", "--window"},
        {"korvan doctor --e", "--expect"},
    };
    // In bash -c the first argument after the script is $0, here the program, and the second is
    // $1, the typed line. read drops a trailing blank, so an empty word is added when the line
    // ends in a space: "korvan " becomes two words with COMP_CWORD at 1. printf prints one empty
    // line when nothing is offered, so the case that expects no offer still has a line to read.
    // Since read splits at blanks, the folder of the test files must have none in its path.
    for (const auto& c : cases) {
        const std::string script =
            "source <(\"$0\" completion); read -ra COMP_WORDS <<<\"$1\"; "
            "[[ $1 == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
            "_korvan; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd '|'";
        test_support::Process bash("/bin/bash", {"-c", script, KORVAN_PATH, c.line});
        const auto offered = bash.read_line(5s);
        ASSERT_TRUE(offered) << c.line;
        EXPECT_EQ(*offered, c.offered) << c.line;
        // The script must also end, not just print: a completion that hung after its answer would
        // block the user's shell.
        ASSERT_TRUE(bash.wait(5s));
    }
}

TEST(CliManPages, AreMadeForKorvanAndEachVerbFromTheirHelp) {
    // Their name and summary, and the help's usage line read as the synopsis.
    std::vector<std::string> pages = {""};
    // The empty name put in before these stands for the page of korvan itself, which has no verb.
    pages.insert(pages.end(), kVerbs.begin(), kVerbs.end());
    for (const std::string& verb : pages) {
        const std::string page = verb.empty() ? "korvan" : "korvan-" + verb;
        // grep prints each heading and the two lines after it. NAME's two already reach the
        // SYNOPSIS heading, so the groups join without a separator and give five lines: NAME, its
        // text, SYNOPSIS and two lines of usage.
        test_support::Process man("/bin/sh",
                                  {"-c", "zcat \"$0\" | grep -A2 -e '^.SH NAME' -e '^.SH SYNOPSIS'",
                                   std::string(KORVAN_MAN_DIR) + "/" + page + ".1.gz"});
        std::vector<std::string> lines;
        while (auto line = man.read_line(5s)) lines.push_back(*line);
        // NAME, its line, SYNOPSIS (next to it), its two lines.
        ASSERT_EQ(lines.size(), 5u) << page;
        // The page name and an escaped dash open the text of NAME, which is the form that whatis
        // and apropos index.
        EXPECT_EQ(lines[1].rfind(page + " \\- ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[3], ".B korvan") << page;
        // The usage line's first word is set in italics, so the verb follows the roff font change;
        // on the overview page the word is VERB.
        EXPECT_EQ(lines[4].rfind("\\fI\\," + (verb.empty() ? "VERB" : verb) + " ", 0), 0u)
            << lines[4];
        // Debian's sections, in Debian's order; the overview has no flags of its own.
        test_support::Process sections("/bin/sh",
                                       {"-c", "zcat \"$0\" | sed -n 's/^\\.SH //p' | paste -sd ,",
                                        std::string(KORVAN_MAN_DIR) + "/" + page + ".1.gz"});
        // sed keeps just the headings and paste joins them with commas, so one comparison checks
        // both which sections there are and their order. Headings of two words keep their quotes.
        EXPECT_EQ(sections.read_line(5s), std::string("NAME,SYNOPSIS,DESCRIPTION,") +
                                              (verb.empty() ? "" : "OPTIONS,") +
                                              "\"EXIT STATUS\",ENVIRONMENT,EXAMPLES,\"SEE ALSO\"")
            << page;
    }
}

// The test compares dest with the receiver's own name, so the expected message leaves it empty,
// and the arrival time is not compared. An empty stdin_file means that no file is put on standard
// input.
struct SendCase {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_file;
    test_support::Received expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class CliSend : public Cli, public ::testing::WithParamInterface<SendCase> {};

// Takes one message through the whole program and checks both ends: what the receiver got, and the
// single line that send printed about it.
TEST_P(CliSend, DeliversTheMessageAsGiven) {
    auto peer = receiver();
    // The receiver may not have been discovered yet when this starts. send waits for the
    // subscription to match, so the test needs no delay of its own.
    const auto finished =
        run_korvan(args(GetParam().args), 15s,
                   GetParam().stdin_file.empty() ? "" : Files::path(GetParam().stdin_file));
    EXPECT_EQ(finished.status, 0) << ::testing::PrintToString(finished.lines);
    ASSERT_TRUE(peer->wait_for_messages(1, 5s));
    const auto got = peer->messages();
    // Checked before the fields are read, and also the proof that the message was not delivered
    // twice.
    ASSERT_EQ(got.size(), 1u);
    const auto& expected = GetParam().expected;
    EXPECT_EQ(got[0].topic, expected.topic);
    EXPECT_EQ(got[0].source, expected.source);
    EXPECT_EQ(got[0].dest, "receiver");
    EXPECT_EQ(got[0].type, expected.type);
    EXPECT_EQ(got[0].extra1, expected.extra1);
    EXPECT_EQ(got[0].extra2, expected.extra2);
    EXPECT_EQ(got[0].data, expected.data);
    // The size comes from the expected payload, so the line is held to what was really delivered:
    // 4 bytes for the hex case, 0 for the empty one.
    EXPECT_EQ(finished.lines,
              std::vector<std::string>{"sent 1 message of " + std::to_string(expected.data.size()) +
                                       " bytes to receiver on " + expected.topic});
}

// The defaults show in the expected messages: source korvan-cli, topic Command and a type that is
// the topic in lower case. Hex may come as separate words or joined by commas with 0x in front, so
// "55", "AA" and "0x55,0xAA" make four bytes. In the text case the newline is a real one, while
// the backslash, x and two zeros stay four characters, 11 bytes in all.
INSTANTIATE_TEST_SUITE_P(
    Table, CliSend,
    ::testing::Values(
        SendCase{"HexWithDefaults",
                 {"send", "--to", "receiver", "55", "AA", "0x55,0xAA"},
                 "",
                 {"Command", "korvan-cli", "", "command", "", "", kCommand, {}}},
        SendCase{"EmptyTelemetry",
                 {"send", "--to", "receiver", "--topic", "Telemetry"},
                 "",
                 {"Telemetry", "korvan-cli", "", "telemetry", "", "", {}, {}}},
        SendCase{"FileWithEveryText",
                 {"send", "--to", "receiver", "--from", "me", "--type", "raw", "--extra1", "one",
                  "--extra2", "two", "--file", Files::path("file")},
                 "",
                 {"Command", "me", "", "raw", "one", "two", Files::contents("file"), {}}},
        SendCase{"Text",
                 {"send", "--to", "receiver", "--text", "fix 3D\n\\x00"},
                 "",
                 {"Command",
                  "korvan-cli",
                  "",
                  "command",
                  "",
                  "",
                  Bytes{'f', 'i', 'x', ' ', '3', 'D', '\n', '\\', 'x', '0', '0'},
                  {}}},
        SendCase{
            "StandardInput",
            {"send", "--to", "receiver", "--file", "-", "--topic=Telemetry"},
            "stdin",
            {"Telemetry", "korvan-cli", "", "telemetry", "", "", Files::contents("stdin"), {}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Cli, SendBurstArrivesWholeBeforeItEnds) {
    // The sender leaves at once after its last message; what was not yet acknowledged then
    // could no longer be repaired.
    constexpr std::size_t kCount = 5000;
    auto peer = receiver();
    // No rate is given, so the messages go out as fast as the writer takes them, which is what
    // fills its history and makes the wait for acknowledgements matter.
    const auto finished = run_korvan(
        args({"send", "--to", "receiver", "--count", std::to_string(kCount), "01", "02"}), 30s);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.lines,
              std::vector<std::string>{"sent 5000 messages of 2 bytes to receiver on Command"});
    // One second is enough because send has already ended, and it ends only once its messages are
    // acknowledged. A longer wait here would hide a sender that left too early.
    EXPECT_TRUE(peer->wait_for_messages(kCount, 1s));
    // Compared exactly, so a message that was repaired and then delivered a second time would
    // show.
    EXPECT_EQ(peer->messages().size(), kCount);
}

TEST_F(Cli, SendAtARateKeepsItsSchedule) {
    // Arrival times are no measure of the first few sends: samples that reach the receiver before
    // it has matched the sender are repaired together at the next heartbeat, so they arrive
    // bunched. None can arrive before its turn, though, and the schedule is longer than discovery
    // takes, so a sender that ignored the rate would be seen early.
    constexpr int kCount = 6;
    // The period that --rate 5 stands for. The two must be changed together, or the checks below
    // measure another schedule.
    constexpr auto kPeriod = 200ms;
    auto peer = receiver();
    // Taken before the process is started, so start-up and discovery can only make the arrivals
    // later and never break the lower bounds.
    const auto started = Clock::now();
    const auto finished = run_korvan(
        args({"send", "--to", "receiver", "--count", std::to_string(kCount), "--rate", "5", "7"}),
        15s);
    EXPECT_EQ(finished.status, 0);
    ASSERT_TRUE(peer->wait_for_messages(kCount, 1s));
    const auto got = peer->messages();
    // Message i may not come before i * 200 ms, so the last of the six not before 1 s. From the
    // second to the last there are four periods, 800 ms, and the closing check asks for 20 ms less
    // than that.
    for (int i = 0; i < kCount; ++i) {
        EXPECT_GE(got[i].at - started, kPeriod * i) << "message " << i << " came before its turn";
    }
    // Past the first, which may be held for the match, the later ones keep their spacing.
    EXPECT_GE(got.back().at - got[1].at, kPeriod * (kCount - 2) - 20ms);
}

// Both receivers have the same name and so the same filter, and each gets its own copy of what is
// sent to that name.
TEST_F(Cli, SendWaitsForAsManySubscribersAsAsked) {
    auto first = receiver();
    auto second = receiver();
    const auto finished =
        run_korvan(args({"send", "--to", "receiver", "--wait-peers", "2", "1"}), 15s);
    EXPECT_EQ(finished.status, 0);
    EXPECT_TRUE(first->wait_for_messages(1, 2s));
    EXPECT_TRUE(second->wait_for_messages(1, 2s));

    // Asks for three where two exist, so the wait must run out although the addressee itself has
    // matched.
    const auto short_one = run_korvan(
        args({"send", "--to", "receiver", "--wait-peers", "3", "--timeout", "0.5", "1"}), 15s);
    EXPECT_EQ(short_one.status, 1);
    // Still the one message of the first run: a send that gives up must not have published first
    // and complained afterwards.
    EXPECT_EQ(first->messages().size(), 1u);
}

// Every subscriber of the topic matches, so only the addressee's own subscription says that a
// message will reach it; one that takes everything, as korvan spy does, is a bystander.
TEST_F(Cli, SendWaitsForItsAddresseeAndNotForABystander) {
    // Subscribes with no filter, so it would get whatever send published, to whichever name. That
    // makes it the witness that nothing was sent.
    BusPeer bystander(domain.id(), "bystander");
    bystander.subscribe("Command", "");
    auto other = receiver("other");

    // Two subscribers on Command have matched by the time this gives up or soon after, neither of
    // them with a filter for "receiver". Counting matches alone would have let the message go.
    const auto alone = run_korvan(args({"send", "--to", "receiver", "--timeout", "0.5", "1"}), 15s);
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.lines,
              std::vector<std::string>{"korvan send: the subscription of receiver on "
                                       "Command did not match within 0.5 s; nothing sent"});
    EXPECT_TRUE(bystander.messages().empty());

    // The addressee comes while the send waits, and the send ends once it has acknowledged.
    auto waiting = start_korvan(args({"send", "--to", "receiver", "--timeout", "20", "2"}));
    // Gives send time to join and settle into its wait before the addressee appears. With a
    // shorter pause the addressee might already be there when send first looks.
    std::this_thread::sleep_for(700ms);
    auto addressee = receiver();
    EXPECT_TRUE(waiting->wait_for_line_containing("sent 1 message", 20s));
    // send must end by itself after its report, as nothing signals it.
    const auto status = waiting->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cli_test::shell_status(*status), 0);
    ASSERT_TRUE(addressee->wait_for_messages(1, 1s)) << "it reported a message its addressee lacks";
    EXPECT_EQ(addressee->messages()[0].data, Bytes{2});
    // The other receiver's filter names another destination, so the message must not reach it even
    // though it is on the same topic.
    EXPECT_TRUE(other->messages().empty());
}

// Keeps the running listener and the peer that publishes to it together, so that both last to the
// end of the test.
class CliListen : public Cli {
  protected:
    // Starts `korvan listen` and a sender matched with it.
    void start(const std::vector<std::string>& listen_args, std::size_t on_command = 1) {
        // The listener is started first and the sender then waits until it has matched, so what a
        // test publishes after start() has a reader. A listener restricted to Telemetry needs
        // on_command to be 0, or the wait would run for its full 10 s and fail.
        listener = start_korvan(args(listen_args));
        peer = sender(on_command, 1);
    }

    std::unique_ptr<test_support::Process> listener;
    std::unique_ptr<BusPeer> peer;
};

// Goes step by step through both topics and mixes in messages that the listener must not print,
// each one ahead of a message that it must.
TEST_F(CliListen, PrintsWhatIsAddressedToItAsTheServiceDumpsIt) {
    start({"listen", "--as", "listener", "--count", "3"});
    // Each topic keeps its own order only, so each step waits for its dump.
    const auto dump_of = [](const std::string& topic, const std::string& type, const Bytes& data) {
        // Built with the same formatter that the services use for their dumps, so this pins the
        // listener to that format without spelling it out a second time.
        return cli_test::split_lines(
            dump::format_message(topic, "sender", "listener", type, data.data(), data.size()));
    };
    // Stops early when a line does not come in time. The comparison then fails and shows the lines
    // that did arrive.
    const auto next_lines = [&](std::size_t count) {
        std::vector<std::string> lines;
        while (lines.size() < count) {
            const auto line = listener->read_line(5s);
            if (!line) break;
            lines.push_back(*line);
        }
        return lines;
    };
    // Addressed elsewhere and sent first on the same topic, which keeps its order. If the listener
    // let it through, its dump would stand where the next one is expected.
    publish(*peer, "Command", "other", "command", {1});
    publish(*peer, "Command", "listener", "command", kCommand);
    EXPECT_EQ(next_lines(3), dump_of("Command", "command", kCommand));
    // The trailing blank makes this another name, so the match has to be on the exact text. The
    // message after it has a newline in its type, which must not break the dump into more lines.
    publish(*peer, "Telemetry", "listener ", "telemetry", {2});
    publish(*peer, "Telemetry", "listener", "x\ny", {0x00, 0x0F});
    EXPECT_EQ(next_lines(3), dump_of("Telemetry", "x\ny", {0x00, 0x0F}));
    // An empty payload still counts as a message and still gives three lines. It is the third, so
    // --count 3 is reached here.
    publish(*peer, "Command", "listener", "command", {});
    publish(*peer, "Command", "listener", "command", {3});
    EXPECT_EQ(next_lines(3), dump_of("Command", "command", {}));

    // It ends by itself after three, so the fourth is never printed.
    const auto status = listener->wait(2s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cli_test::shell_status(*status), 0);
    // Whatever was still buffered when the listener ended would turn up here, including a dump of
    // the fourth message.
    EXPECT_EQ(listener->lines_during(1s), std::vector<std::string>{});
}

// The two flags run for the same time and see the same traffic. They differ in meaning: running
// out of --timeout is a failure, reaching the end of --duration is what was asked.
TEST_F(CliListen, EndsAtTimeoutInFailureAndAfterDurationInSuccessCountingWhatItPrinted) {
    const struct {
        const char* flag;
        int status;
        std::vector<std::string> after_dumps;
    } cases[] = {
        {"--timeout", 1, {"korvan listen: timed out after 6 s with 2 message(s)"}},
        {"--duration", 0, {}},
    };
    for (const auto& c : cases) {
        cli_test::Finished finished;
        // run_korvan returns only when the process has ended, so it runs beside the sender.
        // finished must not be read before the join.
        std::thread listening([&] {
            finished = run_korvan(args({"listen", "--as", "listener", c.flag, "6"}), 20s);
        });
        // Waits for the listener's subscription, then both messages go out well within its 6 s.
        // Telemetry is asked for no subscriber, as nothing is sent there.
        peer = sender(1, 0);
        publish(*peer, "Command", "listener", "command", {1});
        publish(*peer, "Command", "listener", "command", {2});
        listening.join();
        // Takes the sender off the bus before the next round, which starts a new listener and a
        // new sender.
        peer.reset();
        std::vector<std::string> expected;
        // The expected dumps come first, in the order they were sent on one topic, and the closing
        // line, if there is one, comes after them. That line must say 2, the messages printed.
        for (std::uint8_t byte : {1, 2}) {
            for (auto& line : cli_test::split_lines(
                     dump::format_message("Command", "sender", "listener", "command", &byte, 1))) {
                expected.push_back(line);
            }
        }
        expected.insert(expected.end(), c.after_dumps.begin(), c.after_dumps.end());
        EXPECT_EQ(finished.lines, expected) << c.flag;
        EXPECT_EQ(finished.status, c.status) << c.flag;
    }
}

TEST_F(CliListen, JsonGivesEveryFieldOnOneLine) {
    // --topic limits the listener to Telemetry, so the sender must not wait for a subscriber on
    // Command.
    start({"listen", "--as", "listener", "--count", "1", "--json", "--topic", "Telemetry"}, 0);
    // Addressed to the listener but on the topic it left out. With --count 1, taking this message
    // would end the run with the wrong line.
    publish(*peer, "Command", "listener", "command", {1});
    // Taken between the two messages, just ahead of the one that is printed, so it bounds that
    // message's write time from below.
    const auto before = std::chrono::system_clock::now();
    publish(*peer, "Telemetry", "listener", "t\"q", kCommand);
    const auto line = listener->read_line(5s);
    ASSERT_TRUE(line);
    // Holds everything up to the opening quote of the receive time, the first value the test
    // cannot know in advance. The quote in the type must come out escaped, and the size is a
    // number, not a text.
    const std::string expected_start =
        "{\"topic\":\"Telemetry\",\"source\":\"sender\",\"dest\":\"listener\",\"type\":\"t\\\"q\","
        "\"extra1\":\"e1\",\"extra2\":\"e2\",\"size\":4,\"payload\":\"55AA55AA\",\"received\":\"";
    ASSERT_EQ(line->rfind(expected_start, 0), 0u) << *line;
    // The receive time is this second's or the next's.
    const std::string received = line->substr(expected_start.size(), 19);
    EXPECT_EQ(received.substr(0, 17), cli::utc_timestamp(before).substr(0, 17)) << *line;
    // The sender's Telemetry writer, its first message, stamped by its clock as it went.
    const auto message = cli::parse_capture_line(*line);
    // A writer is named by its GUID: twelve pairs of hex digits with dots between them, a bar,
    // then the entity id.
    EXPECT_TRUE(std::regex_match(message.writer,
                                 std::regex("([0-9a-f]{2}\\.){11}[0-9a-f]{2}\\|[0-9a-f.]+")))
        << *line;
    // Sequence numbers count per writer. The message on Command went through another writer, so
    // this is still the first.
    EXPECT_EQ(message.sequence, 1u) << *line;
    ASSERT_TRUE(message.written) << *line;
    // The times must run in order: taken here, written, received. A millisecond of slack on either
    // side allows for rounding, and all three clocks are the same machine's.
    EXPECT_GE(*message.written, before - 1ms) << *line;
    EXPECT_LE(*message.written, *message.received + 1ms) << *line;
    const auto status = listener->wait(2s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cli_test::shell_status(*status), 0);
}

TEST_F(Cli, SpySeesTrafficToEveryName) {
    auto spy = start_korvan(args({"spy"}));
    auto spy_json = start_korvan(args({"spy", "--json", "--topic", "Telemetry"}));
    // Command has one subscriber, the plain spy, while Telemetry has both spies.
    auto peer = sender(1, 2);
    // None of these names belongs to a subscriber. The type with an escape character must be shown
    // as text, or it would act on the terminal.
    publish(*peer, "Command", "a", "command", kCommand);
    publish(*peer, "Telemetry", "b", "telemetry", {});
    publish(*peer, "Command", "Gnss_Hardware_Service", "x\x1b", {1, 2});
    // Behind the rest on each topic: once a spy has shown these, it has shown all before them.
    publish(*peer, "Command", "end", "sentinel", {});
    publish(*peer, "Telemetry", "end", "sentinel", {});
    // Reads until the given number of sentinels has gone by and returns the lines before and
    // between them. It reports a missing sentinel with ADD_FAILURE, because the fatal assertions
    // cannot be used where a value is returned. The two patterns match the plain and the JSON form
    // of a line.
    const auto lines_until_sentinels = [](test_support::Process& process, std::size_t count) {
        std::vector<std::string> lines;
        for (std::size_t seen = 0; seen < count;) {
            const auto line = process.read_line(10s);
            if (!line) {
                ADD_FAILURE() << "only " << seen << " of " << count << " sentinels shown";
                break;
            }
            if (line->find("(sentinel)") != std::string::npos ||
                line->find("\"type\":\"sentinel\"") != std::string::npos) {
                ++seen;
            } else {
                lines.push_back(*line);
            }
        }
        return lines;
    };

    // The topics have no order between them, so the lines are compared sorted.
    auto lines = lines_until_sentinels(*spy, 2);
    // Sorted by byte value, so the capital G comes before the small a in the expected list.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Command sender -> Gnss_Hardware_Service (x\\x1B) 2 bytes: 1, 2",
                         "Command sender -> a (command) 4 bytes: 55, AA, 55, AA",
                         "Telemetry sender -> b (telemetry) 0 bytes",
                     }));
    const auto json = lines_until_sentinels(*spy_json, 1);
    // Just the one Telemetry message: the two on Command must be missing, since this spy was told
    // to show Telemetry.
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0].rfind("{\"topic\":\"Telemetry\",\"source\":\"sender\",\"dest\":\"b\"", 0), 0u)
        << json[0];
}

// Runs three spies at once over the same four messages, one for each way of ending: a count
// reached, a timeout with a line about it, and a duration that ends quietly.
TEST_F(Cli, SpyKeepsWhatItsFiltersPassAndEndsAsAsked) {
    // The first case sees three messages to a but ends at the second, so the payload 4 is not
    // among its lines. The last filters for a sender that does not exist and must print nothing
    // and still succeed.
    const struct {
        std::vector<std::string> flags;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {{"--to", "a", "--count", "2"},
         0,
         {"Command sender -> a (command) 1 bytes: 1", "Command sender -> a (command) 1 bytes: 3"}},
        {{"--type", "x", "--timeout", "6"},
         1,
         {"Command sender -> b (x) 1 bytes: 2",
          "korvan spy: timed out after 6 s with 1 message(s)"}},
        {{"--from", "other", "--topic", "Command", "--duration", "6"}, 0, {}},
    };
    // Sized before the threads start, so each one writes its own element and the vector does not
    // move under them.
    std::vector<cli_test::Finished> finished(std::size(cases));
    std::vector<std::thread> spies;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> spy_args = {"spy"};
        spy_args.insert(spy_args.end(), cases[i].flags.begin(), cases[i].flags.end());
        // The index and the arguments are captured by copy because both change with the loop. The
        // rest is captured by reference and lives until the joins below.
        spies.emplace_back([&, i, spy_args] { finished[i] = run_korvan(args(spy_args), 15s); });
    }
    // All three spies read Command, whatever their filters, so three matches mean that each is
    // ready.
    auto peer = sender(std::size(cases), 0);
    publish(*peer, "Command", "a", "command", {1});
    publish(*peer, "Command", "b", "x", {2});
    publish(*peer, "Command", "a", "command", {3});
    publish(*peer, "Command", "a", "command", {4});
    for (auto& spy : spies) spy.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(finished[i].lines, cases[i].lines) << cases[i].flags[0];
        EXPECT_EQ(finished[i].status, cases[i].status) << cases[i].flags[0];
    }
}

// The figure after "NAME": in a JSON line, as a number.
double json_number(const std::string& line, const std::string& name) {
    // Looks for the name with its quotes and colon, so a name that ends another one is not
    // mistaken for it. The number starts after the name plus three characters, and strtod stops at
    // the comma or brace behind it. A missing name gives -1, which the callers' bounds reject.
    const std::size_t at = line.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + name.size() + 3, nullptr);
}

TEST_F(Cli, HzAndBwMeasureSendersAtKnownRates) {
    // 10 Hz of 8 bytes to a, 2 Hz of 1 byte to b, each on a fixed schedule.
    cli_test::Finished hz, bw;
    // hz watches both streams and bw is filtered to b. Seven seconds leave a silent stretch after
    // the 3 s of sending, in which the last figures are printed.
    std::thread hz_run([&] { hz = run_korvan(args({"hz", "--json", "--duration", "7"}), 20s); });
    std::thread bw_run([&] { bw = run_korvan(args({"bw", "--to", "b", "--duration", "7"}), 20s); });
    auto peer = sender(2, 0);
    const auto start = Clock::now();
    // 31 messages go to a, and each fifth round, 0, 5, up to 30, sends one to b as well, 7 in all.
    for (int tenth = 0; tenth <= 30; ++tenth) {
        // Sleeps until a point on the clock and not for a length of time, so a late round does not
        // push back the ones after it and the average rate holds.
        std::this_thread::sleep_until(start + tenth * 100ms);
        publish(*peer, "Command", "a", "command", Bytes(8, 0xA));
        if (tenth % 5 == 0) publish(*peer, "Command", "b", "command", {0xB});
    }
    hz_run.join();
    bw_run.join();
    EXPECT_EQ(hz.status, 0);
    EXPECT_EQ(bw.status, 0);

    // The last figures of each stream, printed once it had fallen silent; generous bounds, as
    // the machine may be loaded.
    const struct {
        const char* dest;
        double hz, size;
    } streams[] = {{"a", 10, 8}, {"b", 2, 1}};
    for (const auto& stream : streams) {
        const std::string key = "\"dest\":\"" + std::string(stream.dest) + "\"";
        // Searches from the end, because the figures for a stream are printed again and again and
        // the earlier ones cover less of it.
        const auto last = std::find_if(hz.lines.rbegin(), hz.lines.rend(), [&](const auto& line) {
            return line.find(key) != std::string::npos;
        });
        ASSERT_NE(last, hz.lines.rend()) << ::testing::PrintToString(hz.lines);
        // Within 30 percent of the true rate: 7 to 13 for a, 1.4 to 2.6 for b. The checks below
        // compare the line's figures with each other, so they can be much tighter.
        const double rate = json_number(*last, "messages_per_s");
        EXPECT_GT(rate, 0.7 * stream.hz) << *last;
        EXPECT_LT(rate, 1.3 * stream.hz) << *last;
        const double mean = json_number(*last, "interval_mean_s");
        EXPECT_NEAR(mean, 1 / rate, 1e-4) << *last;
        // Around the mean, not the period: when the first message comes late (by 49 ms once
        // under AddressSanitizer) the mean is below the period, and the other intervals, each
        // the period give or take microseconds, may all fall just short of it.
        EXPECT_LE(json_number(*last, "interval_min_s"), mean) << *last;
        EXPECT_GE(json_number(*last, "interval_max_s"), mean) << *last;
        // Each stream has messages of one size, so its bytes a second are the message rate times
        // that size, and the largest message is that size too.
        EXPECT_NEAR(json_number(*last, "bytes_per_s"), rate * stream.size, 0.01) << *last;
        EXPECT_EQ(json_number(*last, "size_max"), stream.size) << *last;
    }
    ASSERT_FALSE(bw.lines.empty());
    double bytes_per_s = 0;
    // One character more than the 39 that the scan may store, for the terminating NUL.
    char time[40];
    // Both values must be read, which also proves that the fixed words between them are as
    // expected. The time has to be one word, without blanks.
    ASSERT_EQ(std::sscanf(bw.lines.back().c_str(), "%39s Command sender -> b: %lf B/s over", time,
                          &bytes_per_s),
              2)
        << bw.lines.back();
    EXPECT_GT(bytes_per_s, 1.4) << bw.lines.back();
    EXPECT_LT(bytes_per_s, 2.6) << bw.lines.back();
    // With --to b the busier stream must not appear in the figures at all.
    for (const auto& line : bw.lines) {
        EXPECT_EQ(line.find("-> a"), std::string::npos) << line;
    }
}

// Replays the three-message capture with its own spacing, at a rate and at a higher speed. Each
// run must deliver the same fields, and only the time between the arrivals may differ.
TEST_F(Cli, ReplaySendsEveryFieldAgainWithItsSpacingOrAtARate) {
    const struct {
        std::vector<std::string> flags;
        milliseconds at_least, below;  // between the first and the last arrival
    } cases[] = {
        // The capture's 1.2 s, less a first arrival that comes late (by 100 ms once, in a full
        // run on busy cores) and far above what --rate 10 takes.
        {{}, 900ms, 60s},
        // 200 ms from the first send to the last: the first arrival may come late (33 ms of 40
        // were seen at 50 a second under AddressSanitizer on two busy cores), the later ones
        // keep their turns, and the capture's own spacing would take over a second.
        {{"--rate", "10"}, 150ms, 1000ms},
        // A quarter of the capture's 1.2 s, 300 ms, less a first arrival that comes late; the
        // whole 1.2 s would be past the bound.
        {{"--speed", "4"}, 150ms, 1000ms},
    };
    for (const auto& c : cases) {
        auto peer = receiver();
        // The capture is addressed to "somebody", whom nobody here subscribes as, so --to has to
        // replace the destination for the messages to arrive.
        std::vector<std::string> replay = {"replay", Files::path("capture"), "--to", "receiver"};
        replay.insert(replay.end(), c.flags.begin(), c.flags.end());
        const auto finished = run_korvan(args(replay), 20s);
        EXPECT_EQ(finished.status, 0);
        ASSERT_EQ(finished.lines.size(), 1u);
        // The six bytes are three payloads of two. The time in between is left open, as it depends
        // on the flags and on the machine.
        EXPECT_EQ(finished.lines[0].rfind("replayed 3 messages (6 payload bytes) in ", 0), 0u)
            << finished.lines[0];
        EXPECT_NE(finished.lines[0].find(" s: 2 on Command, 1 on Telemetry, all to receiver"),
                  std::string::npos)
            << finished.lines[0];
        ASSERT_TRUE(peer->wait_for_messages(3, 5s));
        auto got = peer->messages();
        // The topics keep no order between them, so arrivals are put back in the capture's order
        // by their first payload byte.
        std::sort(got.begin(), got.end(),
                  [](const auto& a, const auto& b) { return a.data < b.data; });
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].topic, i == 1 ? "Telemetry" : "Command");
            // The texts must come back byte for byte. A reader or writer of captures that lost an
            // escape would change the backslash, the control byte, the newline or the UTF-8
            // character.
            EXPECT_EQ(got[i].source, "s\\\x01");
            EXPECT_EQ(got[i].dest, "receiver");
            EXPECT_EQ(got[i].type, "t\ny");
            EXPECT_EQ(got[i].extra1, "");
            EXPECT_EQ(got[i].extra2, "\xC3\xA9");
            EXPECT_EQ(got[i].data, (Bytes{static_cast<std::uint8_t>(i), 0xFF}));
        }
        // Measured between the first and the third message, two periods apart: 1.2 s as captured,
        // 200 ms at 10 a second, 300 ms at four times the speed.
        const auto spread = got[2].at - got[0].at;
        EXPECT_GE(spread, c.at_least) << c.flags.size();
        EXPECT_LT(spread, c.below) << c.flags.size();
    }
}

// Two recorders share the same traffic, one into a file with a filter and a count, the other into
// a device that refuses to be written.
TEST_F(Cli, RecordWritesWhatItsFiltersPassForReplayToReadBack) {
    const std::string path = Files::path("recorded");
    cli_test::Finished recorded, full;
    std::thread recording([&] {
        recorded = run_korvan(args({"record", path, "--to", "a", "--count", "2"}), 15s);
    });
    // /dev/full opens like a file, but each write to it fails for lack of space. So this recorder
    // starts normally and fails once it has something to write, well before its 10 s are over.
    std::thread failing([&] {
        full = run_korvan(args({"record", "/dev/full", "--duration", "10"}), 15s);
    });
    // Both recorders subscribe to both topics, which makes two subscribers on each.
    auto peer = sender(2, 2);
    Bytes every_byte(256);
    for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    // For b, so the filter drops it, and it must not use up one of the two messages that --count
    // asks for.
    publish(*peer, "Telemetry", "b", "telemetry", {1});
    publish(*peer, "Telemetry", "a", "\x1b[31m\\", every_byte);
    publish(*peer, "Command", "a", "command", kCommand);
    recording.join();
    failing.join();
    EXPECT_EQ(recorded.status, 0);
    EXPECT_EQ(recorded.lines, std::vector<std::string>{"recorded 2 messages to '" + path + "'"});
    // Status 4 stands for output that could not be written, apart from 2 for bad input and 1 for
    // what the bus did not deliver.
    EXPECT_EQ(full.status, 4);
    EXPECT_EQ(full.lines, std::vector<std::string>{
                              "korvan record: cannot write '/dev/full': No space left on device"});

    // The topics have no order between them.
    auto messages = cli::read_capture(path);
    ASSERT_EQ(messages.size(), 2u);
    // Puts the Telemetry message first, so the checks below can go by index whichever of the two
    // was recorded first.
    if (messages[0].topic == "Command") std::swap(messages[0], messages[1]);
    EXPECT_EQ(messages[0].topic, "Telemetry");
    EXPECT_EQ(messages[0].type, "\x1b[31m\\");
    EXPECT_EQ(messages[0].extra1, "e1");
    // All 256 byte values must survive the hex form in the file, zero and newline among them.
    EXPECT_EQ(messages[0].data, every_byte);
    EXPECT_EQ(messages[1].topic, "Command");
    EXPECT_EQ(messages[1].dest, "a");
    EXPECT_EQ(messages[1].data, kCommand);
    EXPECT_TRUE(messages[1].received);
}

// A record that could not write its last line whole, read from the file or standard input: the
// messages before it go, and the cut line is said once.
TEST_F(Cli, ReplayTakesTheWholeLinesOfACutCaptureAndSaysWhatItSkipped) {
    // The last member is how the message names the source: a path in quotes, or the plain words
    // for standard input.
    const struct {
        const char* name;
        std::string positional, stdin_path, named;
    } cases[] = {
        {"file", Files::path("cut-capture"), "", "'" + Files::path("cut-capture") + "'"},
        {"standard input", "-", Files::path("cut-capture"), "standard input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = receiver();
        const auto finished = run_korvan(
            args({"replay", c.positional, "--to", "receiver", "--rate", "20"}), 20s, c.stdin_path);
        EXPECT_EQ(finished.status, 0);
        ASSERT_EQ(finished.lines.size(), 2u) << ::testing::PrintToString(finished.lines);
        // Also counts what was skipped, the 40 bytes that SetUp left of the third line, and comes
        // before the summary of the replay.
        EXPECT_EQ(finished.lines[0], "korvan replay: skipped the last line of " + c.named + ", " +
                                         std::to_string(kCutAt) +
                                         " bytes cut short without a newline");
        // Two whole messages of two bytes each. The run still succeeds, as a cut last line is what
        // an interrupted recording leaves and not a malformed file.
        EXPECT_EQ(finished.lines[1].rfind("replayed 2 messages (4 payload bytes) in ", 0), 0u)
            << finished.lines[1];
        ASSERT_TRUE(peer->wait_for_messages(2, 5s));
        // The third message must not be sent, not even in part, so the short wait for it has to
        // fail.
        EXPECT_FALSE(peer->wait_for_messages(3, 300ms));
    }
}

TEST_F(Cli, ReplayLoopsFromItsStartUntilStoppedThenSaysWhatItSent) {
    auto peer = receiver();
    // From 0.5 s on: the second and third messages, 0.6 s apart, and the next pass 0.6 s later.
    auto replay = start_korvan(
        args({"replay", Files::path("capture"), "--to", "receiver", "--start", "0.5", "--loop"}));
    // Four messages are two full passes of the two that lie past --start, so the step from one
    // pass to the next has happened.
    ASSERT_TRUE(peer->wait_for_messages(4, 20s)) << peer->messages().size() << " arrived";
    // A loop has no end of its own, so this signal is what stops it. It must still print its
    // summary before it goes.
    replay->signal(SIGINT);
    const auto line = replay->read_line(10s);
    const auto status = replay->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cli_test::shell_status(*status), 128 + SIGINT);
    ASSERT_TRUE(line);
    // The counts stay open because a message or a pass more may have gone out before the signal
    // arrived. The end of the line says that the last ones were not confirmed.
    EXPECT_TRUE(
        std::regex_match(*line, std::regex("sent [0-9]+ messages \\([0-9]+ payload bytes\\) "
                                           "in [0-9.]+ s over [0-9]+ passes: [0-9]+ on "
                                           "Command, [0-9]+ on Telemetry, all to receiver; "
                                           "stopped before their acknowledgement")))
        << *line;
    // May hold more than four; the first four are checked. Their payloads start with 1, 2, 1, 2,
    // as the message at 0 s lies before the start. Three gaps of 0.6 s make 1.8 s, and the last
    // check accepts 1.5 s because the first arrival may be late.
    const auto got = peer->messages();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].data, (Bytes{static_cast<std::uint8_t>(1 + i % 2), 0xFF})) << i;
    }
    // Passes follow each other at the capture's own pace, not at once.
    EXPECT_GE(got[3].at - got[0].at, 1500ms);
}

// A full disk, as a file-size limit makes it: the line that did not fit is cut off again.
TEST_F(Cli, RecordThatCannotWriteLeavesOnlyWholeLines) {
    const std::string path = Files::path("limited");
    // 1024 bytes: one line of some 720 bytes fits, not two (a shell's ulimit -f counts blocks
    // of a size of its own).
    test_support::Process record(
        "/bin/sh", {"-c", R"(exec prlimit --fsize=1024 "$0" "$@" 2>&1)", KORVAN_PATH, "record",
                    path, "--domain", std::to_string(domain.id()), "--duration", "20"});
    // Waits for the recorder on both topics, since it records both, though messages go to Command
    // alone.
    auto peer = sender(1, 1);
    // 200 bytes become 400 hex digits, which with the other fields makes the line of some 720
    // bytes. The second one is the first to cross the limit.
    for (std::uint8_t i = 0; i < 3; ++i) {
        publish(*peer, "Command", "a", "command", Bytes(200, i));
    }
    const auto line = record.read_line(15s);
    const auto status = record.wait(10s);
    ASSERT_TRUE(status);
    // Crossing a file-size limit also raises SIGXFSZ, which kills a process by default. An
    // ordinary status of 4 and the message below show that korvan outlives the signal and reports
    // the failed write.
    EXPECT_EQ(cli_test::shell_status(*status), 4);
    EXPECT_EQ(line, "korvan record: cannot write '" + path + "': File too large");
    // Read as raw bytes first, because read_capture alone would not show whether a piece of a line
    // had been left behind. The file must end in a newline and hold exactly one.
    std::ifstream file(path, std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(file)), {});
    ASSERT_FALSE(contents.empty());
    EXPECT_EQ(contents.back(), '\n');
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1) << contents;
    const auto messages = cli::read_capture(path);
    ASSERT_EQ(messages.size(), 1u);
    // It is the first message that was kept, the one whose payload is all zeros.
    EXPECT_EQ(messages[0].data, Bytes(200, 0));
}

TEST_F(Cli, CaptureInfoSaysWhatACaptureHolds) {
    // The name holds a backslash and a control byte, so the summary shows it escaped. The JSON
    // document uses the same escaped form as its key.
    const std::string source = dump::escape_text("s\\\x01");
    // No domain is given, as this verb reads a file and needs no bus.
    const auto whole = run_korvan({"capture-info", Files::path("capture")}, 10s);
    EXPECT_EQ(whole.status, 0);
    // The totals follow from the capture that SetUp wrote: messages 0 and 2 on Command with two
    // bytes each, message 1 on Telemetry, and 1.2 s from the first to the last.
    EXPECT_EQ(
        whole.lines,
        (std::vector<std::string>{
            "'" + Files::path("capture") + "': 3 messages, 6 payload bytes (2 to 2 a message)",
            "received 1970-01-01T00:00:00.000000Z to 1970-01-01T00:00:01.200000Z (1.200 s)",
            "topic Command: 2 messages, 4 payload bytes",
            "topic Telemetry: 1 message, 2 payload bytes",
            "source " + source + ": 3 messages, 6 payload bytes",
            "dest somebody: 3 messages, 6 payload bytes",
        }));
    const auto cut = run_korvan({"capture-info", "-", "--json"}, 10s, Files::path("cut-capture"));
    EXPECT_EQ(cut.status, 0);
    ASSERT_EQ(cut.lines.size(), 1u);
    const auto json = nlohmann::json::parse(cut.lines[0]);
    // The cut file has two whole messages, at 0 and 600 ms, so the span is 0.6 s and the one
    // source has 4 bytes. The incomplete line is not counted as a message but its 40 bytes are
    // reported.
    EXPECT_EQ(json["messages"], 2);
    EXPECT_EQ(json["span_s"], 0.6);
    EXPECT_EQ(json["topics"]["Telemetry"]["messages"], 1);
    EXPECT_EQ(json["sources"][source]["payload_bytes"], 4);
    EXPECT_EQ(json["cut_line_bytes"], kCutAt);
}

// Senders that leave as soon as their addressee has acknowledged give a recorder already on the
// bus the time to match them first, so it holds every message.
TEST_F(Cli, ARecordingHoldsWhatShortLivedSendersSentWhileItRan) {
    const std::string path = Files::path("senders");
    // Gives each send an addressee to wait for. Without it send would run out of time and publish
    // nothing for the recorder to hold.
    auto peer = receiver();
    auto record = start_korvan(args({"record", path, "--count", "3", "--timeout", "15"}));
    // As an operator would: start the recorder, then send.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 3; ++i) {
        // The payload argument is read as hex, so the decimal texts "10", "11" and "12" arrive as
        // 0x10, 0x11 and 0x12.
        const auto sent =
            run_korvan(args({"send", "--to", "receiver", std::to_string(10 + i)}), 20s);
        EXPECT_EQ(sent.status, 0) << ::testing::PrintToString(sent.lines);
    }
    const auto line = record->read_line(20s);
    // The recorder ends by its count. If a send had left before matching it, the count would stay
    // short and the line would report the timeout.
    EXPECT_EQ(line, "recorded 3 messages to '" + path + "'");
    const auto status = record->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cli_test::shell_status(*status), 0);
    const auto messages = cli::read_capture(path);
    ASSERT_EQ(messages.size(), 3u);
    // The sends run one after the other, so the recording is in their order. Each is a new process
    // with a writer of its own, which is why each message has sequence 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].data, (Bytes{static_cast<std::uint8_t>(0x10 + i)}));
        EXPECT_EQ(messages[i].sequence, 1u);
    }
}

// The line with each GUID prefix replaced by P, and the process by its id replaced by PID.
std::string with_guids_hidden(const std::string& line) {
    // Twelve pairs of hex digits joined by dots, the length of a GUID prefix. Being static, the
    // expression is compiled on the first call only.
    static const std::regex guid("[0-9a-f]{2}(\\.[0-9a-f]{2}){11}");
    std::string hidden = std::regex_replace(line, guid, "P");
    // The peers made by a test live in this process, so its own id is the one that can turn up in
    // their lines.
    const std::string pid = "process " + std::to_string(::getpid());
    if (const auto at = hidden.find(pid); at != std::string::npos) {
        hidden.replace(at, pid.size(), "process PID");
    }
    return hidden;
}

// The GUID prefix in the line, or "".
std::string guid_in(const std::string& line) {
    static const std::regex guid("[0-9a-f]{2}(\\.[0-9a-f]{2}){11}");
    std::smatch found;
    // Gives the first match only, which is enough for lines about one participant.
    return std::regex_search(line, found, guid) ? found.str() : "";
}

TEST_F(Cli, PeersListsTheParticipantsByNameTellingTwoOfOneNameApart) {
    // Created out of order and with awkward names on purpose: two alike, one with a newline, one
    // with a blank and one empty.
    BusPeer beta(domain.id(), "beta");
    BusPeer alpha(domain.id(), "alpha");
    BusPeer again(domain.id(), "alpha");
    BusPeer odd(domain.id(), "line\nbreak");
    // Each name stays one column, so the GUID is the second whatever the name.
    BusPeer spaced(domain.id(), "two words");
    BusPeer unnamed(domain.id(), "");
    const auto finished = run_korvan(args({"peers", "--wait", "4"}), 15s);
    EXPECT_EQ(finished.status, 0);
    // Six participants and the remark about the two of one name. The query leaves itself out of
    // its own list.
    ASSERT_EQ(finished.lines.size(), 7u) << ::testing::PrintToString(finished.lines);
    // They all run in this process, so they announce the same whereabouts, if any.
    std::vector<std::string> hidden;
    for (const auto& line : finished.lines) hidden.push_back(with_guids_hidden(line));
    // Whatever follows the GUID on the first line. Depending on what the participants announce
    // this may be empty, so it is taken from the output and then required on each of the others.
    const std::string where = hidden[0].substr(hidden[0].find(" P") + 2);
    EXPECT_EQ(hidden, (std::vector<std::string>{
                          "(unnamed) P" + where, "alpha P" + where, "alpha P" + where,
                          "beta P" + where, "line\\x0Abreak P" + where, "two\\x20words P" + where,
                          "korvan peers: 2 participants are named alpha; each gets what is "
                          "addressed to it"}));
    // The lines of the two alphas look the same once the GUIDs are hidden, so this checks that
    // they are two participants and not one listed twice.
    EXPECT_NE(guid_in(finished.lines[1]), guid_in(finished.lines[2]));

    // As JSON, with another korvan query among them, which says it is one.
    auto watch = start_korvan(args({"peers", "--watch"}));
    // Once it reports a peer it is on the bus itself, and the next query can find it.
    ASSERT_TRUE(watch->wait_for_line_containing("joined two\\x20words", 10s));
    const auto json = run_korvan(args({"peers", "--wait", "4", "--json"}), 15s);
    EXPECT_EQ(json.status, 0);
    // The document, and on standard error the namesakes' line as before.
    ASSERT_EQ(json.lines.size(), 2u) << ::testing::PrintToString(json.lines);
    EXPECT_EQ(json.lines[1], hidden.back());
    // Keyed by name, so the order of the participants does not matter, and a multimap so that both
    // alphas are kept. Only korvan's own watcher is marked as a query. A blank stays a blank here,
    // where the list writes \x20 to keep its columns, but the newline is escaped in both.
    std::multimap<std::string, bool> queries;
    const auto document = nlohmann::json::parse(json.lines[0]);
    for (const auto& participant : document["participants"]) {
        queries.emplace(participant["name"], participant["query"]);
        // The full GUID is the prefix, a bar and the entity id, so a reader can join the two
        // fields without parsing either.
        EXPECT_EQ(participant["guid"].get<std::string>().rfind(
                      participant["guid_prefix"].get<std::string>() + "|", 0),
                  0u);
    }
    EXPECT_EQ(queries, (std::multimap<std::string, bool>{{"", false},
                                                         {"alpha", false},
                                                         {"alpha", false},
                                                         {"beta", false},
                                                         {"korvan-peers", true},
                                                         {"line\\x0Abreak", false},
                                                         {"two words", false}}));
}

TEST_F(Cli, PeersWatchTellsANewInstanceOfANameFromTheOneThatLeft) {
    auto watch = start_korvan(args({"peers", "--watch"}));
    auto first = std::make_unique<BusPeer>(domain.id(), "visitor");
    // The blank after the name makes sure that the name ends there.
    const auto joined = watch->wait_for_line_containing("joined visitor ", 5s);
    ASSERT_TRUE(joined);
    auto second = std::make_unique<BusPeer>(domain.id(), "visitor");
    const auto joined_again = watch->read_line(5s);
    ASSERT_TRUE(joined_again);
    EXPECT_EQ(joined_again->rfind("joined visitor ", 0), 0u) << *joined_again;
    EXPECT_NE(guid_in(*joined_again), guid_in(*joined));
    first.reset();
    // "joined " is seven characters, so the rest of the line must come back unchanged after "left
    // ". With the same GUID in it, a reader can tell which of the two visitors went, even though
    // the second is still there.
    EXPECT_EQ(watch->read_line(3s), "left " + joined->substr(7));
    second.reset();
    EXPECT_EQ(watch->read_line(3s), "left " + joined_again->substr(7));
}

TEST_F(Cli, PeersWatchEndsOnceItsReaderHasGone) {
    BusPeer visitor(domain.id(), "visitor");
    // head leaves after one line; nobody joins or leaves after it to make a write fail. The
    // timeout ends korvan should this test end first.
    test_support::Process pipeline(
        "/bin/bash", {"-c",
                      R"(timeout -s KILL 30 "$0" peers --watch --domain "$1" | head -n 1
                         echo "korvan: ${PIPESTATUS[0]}")",
                      KORVAN_PATH, std::to_string(domain.id())});
    // This line passes through head, which then exits and leaves korvan with a pipe that has no
    // reader.
    const auto first = pipeline.read_line(10s);
    ASSERT_TRUE(first) << "no participant line in 10 s";
    EXPECT_EQ(first->rfind("joined visitor ", 0), 0u) << *first;
    // PIPESTATUS holds the status of the left side of the pipe, which is korvan's as timeout
    // passes it on. 0 means that it noticed and ended normally; had timeout killed it, the number
    // would be 137.
    EXPECT_EQ(pipeline.read_line(10s), "korvan: 0") << "still watching 10 s after its reader went";
    EXPECT_TRUE(pipeline.wait(5s));
}

TEST_F(Cli, TopicsAndInfoShowWhoPublishesAndSubscribesWithWhichFilterAndQos) {
    // Subscribes to both topics with a filter on its own name and publishes on Command, so it
    // appears in both lists of that topic.
    auto me = receiver("me");
    me->bus().create_pub("Command");
    BusPeer everything(domain.id(), "all-of-it");
    everything.subscribe("Command", "");
    BusPeer odd(domain.id(), "odd");
    // A filter with a parameter, so the listing has to show both the expression and the value that
    // stands for %0. The callback ignores what it gets, as no message is sent here.
    odd.bus().create_sub("Telemetry", [](auto&&...) {}, "source = %0", {"'x'"});
    // A space in a topic's name must not shift the columns after it.
    odd.bus().create_pub("Two Words");

    // Endpoint discovery comes after the participants', and on two busy cores under a sanitizer
    // it took longer than the default second of gathering.
    const auto topics = run_korvan(args({"topics", "--wait", "4"}), 15s);
    EXPECT_EQ(topics.status, 0);
    // Sorted by name. The filtered readers count like the unfiltered ones, and neither the query
    // nor the korvan runs after it add endpoints of their own.
    EXPECT_EQ(topics.lines,
              (std::vector<std::string>{
                  "Command [korvan::BusMessage] 1 publisher, 2 subscriptions",
                  "Telemetry [korvan::BusMessage] 0 publishers, 2 subscriptions",
                  "Two\\x20Words [korvan::BusMessage] 1 publisher, 0 subscriptions"}));

    const std::string qos = " reliable, volatile, XCDR1";
    const struct {
        const char* topic;
        std::vector<std::string> lines;
    } cases[] = {
        {"Command",
         {"Topic: Command", "Type: korvan::BusMessage", "Publishers: 1", "  me (P)" + qos,
          "Subscriptions: 2", "  all-of-it (P)" + qos + ", no filter",
          "  me (P)" + qos + ", filter dest = 'me'"}},
        {"Telemetry",
         {"Topic: Telemetry", "Type: korvan::BusMessage", "Publishers: 0", "Subscriptions: 2",
          "  me (P)" + qos + ", filter dest = 'me'",
          "  odd (P)" + qos + ", filter source = %0 with %0 = 'x'"}},
    };
    for (const auto& c : cases) {
        // Each call is a new process that has to discover everything again, hence the same 4 s of
        // gathering.
        const auto info = run_korvan(args({"info", c.topic, "--wait", "4"}), 15s);
        EXPECT_EQ(info.status, 0);
        std::vector<std::string> hidden;
        for (const auto& line : info.lines) hidden.push_back(with_guids_hidden(line));
        // Endpoints come in GUID order; sorted within each list, they compare as a whole.
        for (auto from = hidden.begin(); from != hidden.end();) {
            // Finds the next line that is not indented, which is where the current list ends.
            // Sorting the lines between the two leaves the headings where they are.
            auto to = std::find_if(from + 1, hidden.end(),
                                   [](const std::string& line) { return line.rfind("  ", 0); });
            std::sort(from + 1, to);
            from = to;
        }
        EXPECT_EQ(hidden, c.lines) << c.topic;
    }

    // The same as one JSON document, each endpoint with what discovery told of it.
    const auto json = run_korvan(args({"info", "Command", "--wait", "4", "--json"}), 15s);
    EXPECT_EQ(json.status, 0);
    ASSERT_EQ(json.lines.size(), 1u) << ::testing::PrintToString(json.lines);
    const auto info = nlohmann::json::parse(json.lines[0]);
    EXPECT_EQ(info["topic"], "Command");
    EXPECT_EQ(info["types"], nlohmann::json::array({"korvan::BusMessage"}));
    ASSERT_EQ(info["publishers"].size(), 1u) << info.dump();
    const auto& publisher = info["publishers"][0];
    EXPECT_EQ(publisher["participant"], "me");
    EXPECT_EQ(publisher["reliability"], "reliable");
    EXPECT_EQ(publisher["durability"], "volatile");
    // The history is null because discovery did not tell it. The empty list of representations is
    // the same writer that the text form shows as XCDR1.
    EXPECT_TRUE(publisher["history"].is_null());
    EXPECT_EQ(publisher["representations"], nlohmann::json::array());
    EXPECT_EQ(guid_in(publisher["guid"].get<std::string>()), publisher["participant_guid_prefix"]);
    // By participant, as the order of the subscriptions depends on their GUIDs. at() below throws
    // for a name that is not there, which fails the test and does not pass as an empty filter.
    std::map<std::string, nlohmann::json> filters;
    for (const auto& subscription : info["subscriptions"]) {
        EXPECT_EQ(subscription["reads_this_bus"], true) << subscription.dump();
        filters[subscription["participant"].get<std::string>()] = subscription["filter"];
    }
    EXPECT_TRUE(filters.at("all-of-it").is_null());
    EXPECT_EQ(filters.at("me")["expression"], "dest = 'me'");

    const auto listed = run_korvan(args({"topics", "--wait", "4", "--json"}), 15s);
    ASSERT_EQ(listed.lines.size(), 1u) << ::testing::PrintToString(listed.lines);
    const auto all = nlohmann::json::parse(listed.lines[0]);
    ASSERT_EQ(all["topics"].size(), 3u) << all.dump();
    // Third in the order by name, and with its blank unescaped, as a JSON text has no columns to
    // keep apart.
    EXPECT_EQ(all["topics"][2]["name"], "Two Words");
    EXPECT_EQ(all["topics"][2]["publishers"], 1);
    EXPECT_EQ(all["topics"][2]["endpoints"][0]["participant"], "odd");
}

TEST(CliStopWhileReading, AnEndlessStandardInputEndsOnCtrlC) {
    // send reads its payload before the signals are blocked, so a read from a terminal (here a
    // pipe that never ends) does not keep Ctrl-C waiting; replay reads its capture on the bus,
    // and looks at the stop while the input is silent.
    TestDomain domain;
    // send gets no domain because it is still reading its payload and has not joined the bus.
    // replay does join it, so it has to stay on the test's own domain.
    const struct {
        const char* name;
        std::string command;
    } cases[] = {
        {"send", "send --to x --file -"},
        {"replay", "replay - --domain " + std::to_string(domain.id())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = Files::path(std::string("endless-") + c.name);
        // A named pipe, one for each case, so that the second run does not find the first one's
        // still there.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opened for writing too, by korvan itself, so the pipe never reaches its end.
        test_support::Process korvan(
            "/bin/sh", {"-c", "exec \"$0\" " + c.command + " <>\"$1\"", KORVAN_PATH, fifo});
        // Time to start and block in the read. A signal that came before would test the start-up
        // instead.
        std::this_thread::sleep_for(300ms);
        korvan.signal(SIGINT);
        const auto status = korvan.wait(2s);
        ASSERT_TRUE(status) << "still reading 2 s after Ctrl-C";
        // Ending by a signal must look to a shell as it does for other programs: 128 plus its
        // number, so 130 for Ctrl-C.
        EXPECT_EQ(cli_test::shell_status(*status), 128 + SIGINT);
    }
}

// The participant is the name that the verb takes on the bus, by which the test sees it come and
// go. For listen it is the name given with --as, for the others one that korvan sets.
struct StopCase {
    const char* name;
    std::vector<std::string> args;
    const char* participant;
    int signal_number;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class CliStop : public Cli, public ::testing::WithParamInterface<StopCase> {};

// Checks three things in turn: the verb ends within a second, its status names the signal, and its
// participant is gone from the bus.
TEST_P(CliStop, EndsPromptlyByThatSignalAndLeavesTheBus) {
    BusPeer watcher(domain.id(), "watcher");
    // The addressee of the slow send, which would otherwise wait for a match and not reach the
    // pause between its messages. The other verbs take no notice of it.
    auto receiving = receiver("elsewhere");
    const std::string name = GetParam().participant;
    auto verb = start_korvan(args(GetParam().args));
    // The queries (peers, topics, info) leave no line in a peer's log, so discovery is asked.
    ASSERT_TRUE(watcher.wait_for_participant(name, true, 5s)) << name << " not discovered in 5 s";
    // Past the set-up, into the verb's own wait.
    std::this_thread::sleep_for(300ms);

    // wait allows 2 s so that a slow end is still reported with its status, while the check after
    // it sets the real bound of 1 s.
    const auto signalled = Clock::now();
    verb->signal(GetParam().signal_number);
    const auto status = verb->wait(2s);
    ASSERT_TRUE(status) << "still running 2 s after the signal";
    EXPECT_LT(Clock::now() - signalled, 1s);
    // 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP. An ordinary status would keep a calling
    // script from seeing that the run was interrupted.
    EXPECT_EQ(cli_test::shell_status(*status), 128 + GetParam().signal_number);
    // Left, rather than lost when its 3 s lease ran out.
    EXPECT_TRUE(watcher.wait_for_participant(name, false, 2s))
        << name << " still discovered 2 s later";
}

// The waits are 60 s or have no end, far past the test's bounds, so only the signal can be what
// ended the verb. The two that wait for subscribers ask for 5, more than the test offers. At 0.5 a
// second the slow send pauses 2 s between messages, so the signal has to cut a pause short to meet
// the 1 s bound.
INSTANTIATE_TEST_SUITE_P(
    Verbs, CliStop,
    ::testing::Values(
        StopCase{"Listen", {"listen", "--as", "probe"}, "probe", SIGINT},
        StopCase{
            "ListenWithTimeout", {"listen", "--as", "probe", "--timeout", "60"}, "probe", SIGTERM},
        StopCase{"Spy", {"spy"}, "korvan-spy", SIGTERM},
        StopCase{"SpyOnHangUp", {"spy"}, "korvan-spy", SIGHUP},
        StopCase{"Hz", {"hz"}, "korvan-hz", SIGINT},
        StopCase{"BwWithDuration", {"bw", "--duration", "60"}, "korvan-bw", SIGTERM},
        StopCase{"Record", {"record", Files::path("stopped")}, "korvan-record", SIGINT},
        StopCase{"ReplayWaitingForSubscribers",
                 {"replay", Files::path("capture"), "--wait-peers", "5", "--timeout", "60"},
                 "korvan-replay",
                 SIGTERM},
        StopCase{"PeersWatch", {"peers", "--watch"}, "korvan-peers", SIGINT},
        StopCase{"PeersList", {"peers", "--wait", "60"}, "korvan-peers", SIGTERM},
        StopCase{"Topics", {"topics", "--wait", "60"}, "korvan-topics", SIGINT},
        StopCase{"Info", {"info", "Command", "--wait", "60"}, "korvan-info", SIGTERM},
        StopCase{"Doctor", {"doctor", "--wait", "60"}, "korvan-doctor", SIGTERM},
        StopCase{"SendWaitingForSubscribers",
                 {"send", "--to", "x", "--wait-peers", "5", "--timeout", "60"},
                 "korvan-cli",
                 SIGINT},
        StopCase{"SendAtASlowRate",
                 {"send", "--to", "elsewhere", "--count", "100", "--rate", "0.5"},
                 "korvan-cli",
                 SIGTERM}),
    [](const auto& info) { return info.param.name; });

}  // namespace
