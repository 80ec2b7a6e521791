/*
 * Pins the exact text that the dump functions produce: bytes as hex, texts with escapes, and whole
 * messages built from both. Two tables of cases feed the parameterized tests, and plain tests add
 * the full range of byte values, appending and the message layout. Expected texts are compared
 * character by character, so a changed separator, digit case or line end fails here. The tests
 * share no state and can run in any order.
 */
#include "Dump.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct HexCase {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

// The plain tests named HexBytes further down do not use this fixture; the parameterized ones are
// listed apart from them, as Payloads/HexBytes.
class HexBytes : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexBytes, MatchTheDumpFormat) {
    const HexCase& c = GetParam();
    std::string out;
    // For the empty case data() may be null; with a size of 0 nothing may be added to the text.
    dump::append_hex_bytes(out, c.payload.data(), c.payload.size());
    EXPECT_EQ(out, c.expected);
}

// The separator stands between bytes only, and a byte below 0x10 has one digit: {0x00, 0x0F, 0x10}
// gives "0, F, 10", not "00, 0F, 10".
INSTANTIATE_TEST_SUITE_P(
    Payloads, HexBytes,
    ::testing::Values(HexCase{"empty", {}, ""}, HexCase{"one_byte", {0xAB}, "AB"},
                      HexCase{"command", {0x55, 0xAA, 0x55, 0xAA}, "55, AA, 55, AA"},
                      HexCase{"single_digits", {0x00, 0x0F, 0x10}, "0, F, 10"},
                      HexCase{"extremes", {0x01, 0xFF, 0x00}, "1, FF, 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexBytes, EveryByteValue) {
    std::vector<std::uint8_t> all(256);
    std::string expected;
    char digits[8];
    // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned v = 0; v < 256; ++v) {
        all[v] = static_cast<std::uint8_t>(v);
        // The longest piece is ", FF", four characters and the final NUL, so it fits in the eight
        // of digits.
        std::snprintf(digits, sizeof digits, v == 0 ? "%X" : ", %X", v);
        expected += digits;
    }
    std::string out;
    dump::append_hex_bytes(out, all.data(), all.size());
    EXPECT_EQ(out, expected);
}

// The separator depends on the position in the payload, not on whether the text is empty;
// otherwise this would give "Data: , A".
TEST(HexBytes, AppendsToWhatIsThere) {
    std::string out = "Data: ";
    const std::uint8_t bytes[] = {0x0A};
    dump::append_hex_bytes(out, bytes, 1);
    EXPECT_EQ(out, "Data: A");
}

struct EscapeCase {
    const char* name;
    // A std::string rather than a C string, so that nul_inside can carry a zero byte with its
    // length of 3.
    std::string text;
    const char* expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeText, KeepsEveryTextOnOnePrintableLine) {
    EXPECT_EQ(dump::escape_text(GetParam().text), GetParam().expected);
}

// Space to tilde stay as they are, and other bytes become \x with two uppercase digits, so 0x0A is
// \x0A here but plain A in a hex dump. A backslash is doubled, which keeps a literal \x41 in the
// text apart from an escaped byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeText,
    ::testing::Values(EscapeCase{"plain_name", "Gnss_Service", "Gnss_Service"},
                      EscapeCase{"printable_punctuation", "a b~!'\"", "a b~!'\""},
                      EscapeCase{"empty", "", ""},
                      EscapeCase{"newline_forging_a_line", "x\nType: forged", "x\\x0AType: forged"},
                      EscapeCase{"carriage_return_and_tab", "a\rb\tc", "a\\x0Db\\x09c"},
                      EscapeCase{"terminal_escape", "\x1b[2J", "\\x1B[2J"},
                      EscapeCase{"nul_inside", std::string("a\0b", 3), "a\\x00b"},
                      EscapeCase{"delete", "\x7f", "\\x7F"},
                      EscapeCase{"high_bytes", "\x80\xff", "\\x80\\xFF"},
                      EscapeCase{"utf8_is_bytes", "\xc3\xa9", "\\xC3\\xA9"},
                      EscapeCase{"backslash", "a\\x41", "a\\\\x41"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatMessage, CommandDump) {
    const std::uint8_t payload[] = {0x55, 0xAA, 0x55, 0xAA};
    EXPECT_EQ(dump::format_message("Command", "Gnss_Service", "Gnss_Hardware_Service", "command",
                                   payload, sizeof payload),
              "Command received from Gnss_Service to Gnss_Hardware_Service\n"
              "Type: command\n"
              "Data (4 bytes): 55, AA, 55, AA\n");
}

// A null payload is valid with length 0, and the blank after the colon stays, so the line has the
// same start for every length.
TEST(FormatMessage, EmptyPayloadEndsInABlank) {
    EXPECT_EQ(dump::format_message("Telemetry", "a", "b", "telemetry", nullptr, 0),
              "Telemetry received from a to b\nType: telemetry\nData (0 bytes): \n");
}

TEST(FormatMessage, HostileTextsStayOnTheirLines) {
    // The variable has the namespace's name, yet the call compiles: lookup of a name before ::
    // ignores variables.
    const std::string dump = dump::format_message("Command", "evil\nCommand received from x",
                                                  "b\x1b[31m", "t\r", nullptr, 0);
    EXPECT_EQ(dump,
              "Command received from evil\\x0ACommand received from x to b\\x1B[31m\n"
              "Type: t\\x0D\n"
              "Data (0 bytes): \n");
}

// 300 does not fit in one byte and would read 12C in hex, so a narrowed or hex count shows up.
TEST(FormatMessage, LengthIsDecimal) {
    const std::vector<std::uint8_t> payload(300, 0x0B);
    const std::string dump =
        dump::format_message("Command", "a", "b", "c", payload.data(), payload.size());
    EXPECT_NE(dump.find("Data (300 bytes): B, B, "), std::string::npos);
}

}  // namespace
