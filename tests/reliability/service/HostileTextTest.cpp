// Peers' texts that try to break the service's output: line breaks that would forge dumps,
// terminal control sequences, NUL, DEL, every byte above ASCII, and 64 KiB of each. Every dump
// must stay three printable lines, escaped, and the service must go on serving.
#include <gtest/gtest.h>

#include <algorithm>

#include "BusPeer.hpp"
#include "Dump.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::ServiceRun;

// Sends each awkward text through one peer in four positions: as source, as type, as the whole
// destination, and appended to the service's name. While sending, it builds the text the dumps
// should have with the dump format's own functions, for the messages addressed to the service
// only. The service's output is then compared with that text as a whole, so a missing, extra,
// reordered or wrongly escaped dump shows. A second peer counts the service's own commands to see
// that it still sends.
const std::string kService = "Gnss_Hardware_Service";

std::string high_bytes() {
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and the loop would
    // never end.
    std::string text;
    for (int c = 0x80; c <= 0xFF; ++c) text.push_back(static_cast<char>(c));
    return text;
}

// At 65536 bytes each of the 256 values comes 256 times, so a raw line feed would turn up at index
// 10, 266, 522 and so on.
std::string every_byte_repeated(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 256);
    return text;
}

struct HostileText {
    std::string name;
    std::string text;
};

std::vector<HostileText> hostile_texts() {
    using namespace std::string_literals;
    // The s suffix matters where a NUL is inside: it keeps the literal's full length, 12 bytes for
    // the text with NUL in the middle, while a plain literal would end at "before" and the lone
    // NUL would become an empty text.
    return {
        {"line feed forging a dump",
         "x\nCommand received from Forger to "s + kService + "\nType: forged\nData (1 bytes): 0"},
        {"carriage return", "over\rwritten"},
        {"terminal control", "\x1b[2J\x1b[31mred\x1b]0;title\x07\x1b[0m"},
        {"NUL inside", "before\0after"s},
        {"NUL only", "\0"s},
        {"DEL", "\x7f"},
        {"bytes 0x80-0xFF", high_bytes()},
        {"UTF-8 and a backslash", "caf\xc3\xa9 \\x41 \\"},
        {"64 KiB of letters", std::string(65536, 'A')},
        {"64 KiB of every byte value", every_byte_repeated(65536)},
    };
}

bool printable_line(const std::string& line) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x20, as positive ones above 0x7f. A tab fails too, and an empty line passes.
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

struct Message {
    std::string source, dest, type;
};

TEST(HostileTexts, EveryDumpStaysThreeEscapedLinesAndTheServiceGoesOn) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("hostile-texts");
    ServiceRun service(reliability::scenario_file("hostile-texts-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    // A participant name is the one text of a peer that reaches the service's log lines.
    const std::string hostile_name = "Evil\nName\x1b[31m\x7f\xff";
    test_support::BusPeer peer(domain.id(), hostile_name);
    test_support::BusPeer gnss(domain.id(), "Gnss_Service");
    // No message of the test has this destination, so what this peer counts comes from the service
    // and not from the flood of texts.
    gnss.subscribe("Command", "dest = 'Gnss_Service'");
    peer.bus().create_pub("Command");
    // The service's subscription and the one above.
    ASSERT_TRUE(peer.bus().wait_for_subscribers("Command", 2, 10s));

    std::vector<Message> messages;
    for (const auto& hostile : hostile_texts()) {
        messages.push_back({hostile.text, kService, "command"});
        messages.push_back({"Hostile_Peer", kService, hostile.text});
        // Addressed to no one, so nothing of it may show.
        messages.push_back({"Hostile_Peer", hostile.text, "command"});
        messages.push_back({"Hostile_Peer", kService + hostile.text, "command"});
    }
    // Sent last through the same publisher, so its dump marks the end of the batch. With 10 texts
    // that makes 41 messages, 21 of them addressed to the service.
    messages.push_back({"Hostile_Peer", kService, "still serving"});
    const std::uint8_t payload[] = {0x0A, 0x1B, 0x00};
    std::string expected;
    std::size_t addressed = 0;
    for (const auto& m : messages) {
        peer.bus().publish("Command", m.source, m.dest, m.type, payload, sizeof payload, m.dest,
                           m.source);
        if (m.dest == kService) {
            // Appended in sending order, so the later comparison checks the order of the dumps as
            // well as their text.
            expected +=
                dump::format_message("Command", m.source, m.dest, m.type, payload, sizeof payload);
            ++addressed;
        }
    }
    EXPECT_TRUE(service.wait_for_output_containing("Type: still serving", 15s));
    // Its own command goes out at once and then every 3 s; one more after the texts shows it
    // is still at work.
    EXPECT_TRUE(gnss.wait_for_messages(1, 3s));
    // Counted first, so that only a command arriving after this point satisfies the wait; 3500 ms
    // is one 3 s period and half a second of margin.
    const std::size_t commands_before = gnss.messages().size();
    EXPECT_TRUE(gnss.wait_for_messages(commands_before + 1, 3500ms))
        << "the service stopped sending";
    // Must be read before the stop below, after which the process has ended in any case.
    const bool running = !service.process().wait(0ms);
    EXPECT_TRUE(running);
    const std::string output = service.output();
    service.stop();

    const auto parsed = reliability::parse_output(output);
    EXPECT_EQ(parsed.dumps.size(), addressed);
    EXPECT_EQ(parsed.broken, std::vector<std::string>{});
    // Compared as a bool so that a failure does not print both texts, which hold several 64 KiB
    // strings.
    const bool exact = reliability::dump_text(output) == expected;
    EXPECT_TRUE(exact) << "the dumps differ from the dump format's own escaped text";
    std::size_t unprintable = 0;
    // Checks lines ended by a line feed; the output was read while the service ran, so a last line
    // without one is left out.
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1) {
        unprintable += printable_line(output.substr(start, end - start)) ? 0 : 1;
    }
    EXPECT_EQ(unprintable, 0u);
    const std::string shown_name = "discovered participant " + dump::escape_text(hostile_name);
    // The line feed after the name requires the whole escaped name to end its line; a raw one
    // inside it would make the search fail.
    EXPECT_NE(output.find(shown_name + "\n"), std::string::npos)
        << "the hostile participant name is not logged escaped on one line";

    summary.add("texts tried", hostile_texts().size());
    summary.add("as source, type and destination: messages sent", messages.size());
    summary.add("addressed to the service and dumped",
                std::to_string(parsed.dumps.size()) + " of " + std::to_string(addressed));
    summary.add("dumps exactly as the dump format escapes them", exact ? "yes" : "no");
    summary.add("broken dumps", parsed.broken.size());
    summary.add("output lines with an unprintable byte", unprintable);
    summary.add("service still running and sending afterwards", running ? "yes" : "no");
}

}  // namespace
