// The parts of the command-line peer that need no bus: reading arguments and payloads, and the
// lines it prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>

#include <korvan/Korvan.hpp>

#include "Arguments.hpp"
#include "Capture.hpp"
#include "Dump.hpp"
#include "Hex.hpp"
#include "MessageLines.hpp"
#include "Payload.hpp"
#include "TrafficStats.hpp"
#include "WireFormat.hpp"

namespace {

using cli::UsageError;
using Bytes = std::vector<std::uint8_t>;

// The text of the UsageError that `call` throws, or "(none)".
template <typename Call>
std::string usage_error_of(Call&& call) {
    // An exception of another type is not caught here, so it leaves the helper and GoogleTest
    // reports the test as failed instead of comparing a text.
    try {
        call();
    } catch (const UsageError& error) {
        return error.what();
    }
    // Reached when the call returns normally. A test that expects an error then shows "(none)"
    // beside the text it wanted.
    return "(none)";
}

// The text is a C string, so it ends at its first zero byte and a case cannot hold one inside its
// text.
struct HexCase {
    const char* name;
    const char* text;
    Bytes bytes;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class HexPayload : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexPayload, ReadsAsTheseBytes) {
    EXPECT_EQ(cli::parse_hex_payload(GetParam().text), GetParam().bytes);
}

// Separators split the text into items, and the form of the item decides how it is read. In "ff00
// 1\t0x02\n" the run ff00 gives FF and 00, the lone digit 1 gives 01, and the prefixed 0x02 gives
// 02. A text with no items is an empty payload, not an error. The lambda turns the case name into
// the test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, HexPayload,
    ::testing::Values(HexCase{"Spaced", "55 AA 55 AA", {0x55, 0xAA, 0x55, 0xAA}},
                      HexCase{"Run", "55AA55AA", {0x55, 0xAA, 0x55, 0xAA}},
                      HexCase{"Prefixed", "0x55,0xAA,0x55,0xAA", {0x55, 0xAA, 0x55, 0xAA}},
                      HexCase{"PrefixedSpacedLowercase", "0x55, 0xaa", {0x55, 0xAA}},
                      HexCase{"UppercasePrefixOneDigit", "0X5 0xf", {0x05, 0x0F}},
                      HexCase{"DumpDataLine", "1, A, FF", {0x01, 0x0A, 0xFF}},
                      HexCase{"RunsAndSingles", "ff00 1\t0x02\n", {0xFF, 0x00, 0x01, 0x02}},
                      HexCase{"Empty", "", {}}, HexCase{"SeparatorsOnly", " ,, \t\n", {}}),
    [](const auto& info) { return info.param.name; });

// The error is the full text and is compared whole, so a change of wording in the parser has to be
// made here too.
struct BadHexCase {
    const char* name;
    const char* text;
    const char* error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadHexCase& c, std::ostream* os) {
    *os << c.name;
}

class BadHexPayload : public ::testing::TestWithParam<BadHexCase> {};

TEST_P(BadHexPayload, IsRefusedNamingTheItem) {
    // The lambda drops the parsed bytes, since what counts is whether the call throws and with
    // which text.
    EXPECT_EQ(usage_error_of([&] { cli::parse_hex_payload(GetParam().text); }), GetParam().error);
}

// The message quotes the whole item and not just the wrong character: 'A?' for a stray question
// mark, and '55\x1B' where two good digits precede a control character, which is printed as an
// escape. Well-formed digits can still be refused for their count. 555 leaves one digit over,
// while 0x55AA is refused because a prefix introduces a single byte, and its message offers both
// ways to write two.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadHexPayload,
    ::testing::Values(
        BadHexCase{"NotHex", "55 GG", "bad hex byte 'GG' in the payload"},
        BadHexCase{"StrayCharacter", "55 A?", "bad hex byte 'A?' in the payload"},
        BadHexCase{"Negative", "-1", "bad hex byte '-1' in the payload"},
        BadHexCase{"DoublePrefix", "0x0x5", "bad hex byte '0x0x5' in the payload"},
        BadHexCase{"ControlCharacterEscaped", "55\x1b", "bad hex byte '55\\x1B' in the payload"},
        BadHexCase{"PrefixAlone", "0x", "bad hex byte '0x' in the payload: no digits"},
        BadHexCase{"OddRun", "555",
                   "odd number of hex digits in '555' in the payload; a run of bytes needs two "
                   "digits for each"},
        BadHexCase{"PrefixedWord", "0x55AA",
                   "'0x55AA' in the payload is more than one byte; write 0x55,0xAA or 55AA for "
                   "two"}),
    [](const auto& info) { return info.param.name; });

// Ties the parser to the dump's two output forms, so that a payload copied from a dump can be
// given back as an argument. Changing either printer's separators or digits can break this.
TEST(HexPayloadRoundTrip, EveryByteOfADumpReadsBack) {
    Bytes all(256);
    // The counter is wider than a byte on purpose: an 8-bit one would wrap from 255 to 0 and never
    // reach 256.
    for (unsigned i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    std::string data_line;
    dump::append_hex_bytes(data_line, all.data(), all.size());
    EXPECT_EQ(cli::parse_hex_payload(data_line), all);
    EXPECT_EQ(cli::parse_hex_payload(dump::hex_pairs(all.data(), all.size())), all);
}

// Files next to the test, and the limit on what one message carries.
class PayloadFile : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, so every test starts from a freshly written file of
    // ten bytes.
    void SetUp() override {
        // The process id keeps test processes that run at the same time from writing or removing
        // each other's file.
        path = ::testing::TempDir() + "korvan-cli-payload-" + std::to_string(::getpid());
        // The length 10 is given because the content starts with a zero byte, at which a plain C
        // string would end. The literal is split after \xFF since the letters a to f are hex
        // digits and would be taken into the escape. The unnamed stream is destroyed at the end of
        // the statement, which flushes and closes the file before a test reads it.
        std::ofstream(path, std::ios::binary) << std::string(
            "\0\n\xFF"
            "abcdefg",
            10);
    }
    void TearDown() override { std::remove(path.c_str()); }

    std::string path;
};

TEST_F(PayloadFile, IsReadWholeUpToTheLimit) {
    const Bytes expected = {0x00, '\n', 0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    // The limit is inclusive: ten bytes pass with a limit of 10, and the same file is refused with
    // a limit of 9. Binary content, including the leading zero and the newline, has to arrive
    // unchanged.
    EXPECT_EQ(cli::read_payload_file(path, 10), expected);
    EXPECT_EQ(usage_error_of([&] { cli::read_payload_file(path, 9); }),
              "the payload is more than one message can carry (9 bytes with these texts)");
}

TEST_F(PayloadFile, OfUnknownSizeIsCutOffAtTheLimit) {
    // This device never reports an end, so the reader has to stop by itself once it has more than
    // the limit. Reading to the end first and checking the size afterwards would never return.
    EXPECT_EQ(usage_error_of([] { cli::read_payload_file("/dev/zero", 100000); }),
              "the payload is more than one message can carry (100000 bytes with these texts)");
}

TEST_F(PayloadFile, MissingOneIsNamed) {
    // The text after the colon is the system's own wording for a missing file, so the expectation
    // depends on the platform's message.
    EXPECT_EQ(usage_error_of([] { cli::read_payload_file("/no/such/file", 10); }),
              "cannot read '/no/such/file': No such file or directory");
}

// The limit is not a constant: the texts share the message with the payload, so longer texts leave
// fewer bytes for it.
TEST(PayloadLimit, IsWhatTheEncodingLeavesForTheBytes) {
    const cli::MessageTexts texts{"source", "Gnss_Hardware_Service", "command", "", "x"};
    const std::uint64_t limit = cli::payload_limit(texts);
    // The same texts with no data, so that its encoded size is what the message costs before the
    // first payload byte.
    const korvan::wire::MessageView empty{texts.source, texts.dest, texts.type, texts.extra1,
                                          texts.extra2, nullptr,    0};
    // Texts and payload together must fill the default maximum exactly. A limit one lower would
    // waste a byte, and one higher would let through a message that is too large.
    EXPECT_EQ(limit + korvan::wire::encoded_size(empty), korvan::KorvanLimits{}.max_message_bytes);
    EXPECT_NO_THROW(cli::check_payload_fits(texts, limit));
    // One byte past the limit is the smallest payload that must be refused, which pins the
    // comparison as inclusive.
    EXPECT_THROW(cli::check_payload_fits(texts, limit + 1), UsageError);
}

// The second text is the name of the flag's value as error messages show it. Where it is empty the
// flag is a switch, so "to" needs a value and "json" refuses one. Help is not listed, yet the
// parser knows it.
const std::vector<cli::Flag> kFlags = {{"to", "NAME", ""}, {"json", "", ""}};

// What the parser should make of one list of arguments, given without a program name in front.
struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    std::string to;  // "(none)" when not given
    bool json;
    std::vector<std::string> positionals;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ArgumentsCase& c, std::ostream* os) {
    *os << c.name;
}

class ArgumentsRead : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsRead, AsFlagsAndPositionals) {
    // The last argument allows positionals. With false, as in the tests of mistakes, the first
    // positional is itself an error.
    const auto arguments = cli::parse_arguments(kFlags, GetParam().args, true);
    // The fallback "(none)" tells a flag that was not given from one given with an empty value,
    // which reads as "".
    EXPECT_EQ(arguments.value_or("to", "(none)"), GetParam().to);
    EXPECT_EQ(arguments.has("json"), GetParam().json);
    EXPECT_EQ(arguments.positionals(), GetParam().positionals);
}

// A joined value starts after the first equals sign, so --to=a=b gives "a=b". A flag that needs a
// value takes the next argument whatever it looks like, which is why --json becomes the value of
// --to and the switch stays off. After a bare -- everything is positional, even --to and -1, and
// the -- itself is dropped. A lone dash is an ordinary positional.
INSTANTIATE_TEST_SUITE_P(
    Forms, ArgumentsRead,
    ::testing::Values(
        ArgumentsCase{"ValueAfter", {"--to", "x", "55"}, "x", false, {"55"}},
        ArgumentsCase{"ValueJoined", {"--to=a=b"}, "a=b", false, {}},
        ArgumentsCase{"EmptyValue", {"--to="}, "", false, {}},
        ArgumentsCase{"ValueThatLooksLikeAFlag", {"--to", "--json"}, "--json", false, {}},
        ArgumentsCase{"Switch", {"55", "--json", "AA"}, "(none)", true, {"55", "AA"}},
        ArgumentsCase{"LoneDashIsPositional", {"-"}, "(none)", false, {"-"}},
        ArgumentsCase{
            "DoubleDashEndsFlags", {"--", "--to", "-1"}, "(none)", false, {"--to", "-1"}}),
    [](const auto& info) { return info.param.name; });

// In both lists the mistake follows the help flag: an unknown flag in the first, a second --to in
// the next. Neither may throw, or a user who asks for help would get an error instead. The short
// form -h is recorded under "help" as well.
TEST(ArgumentsHelp, WinsOverWhateverElseIsWrong) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help", "--bogus"}, {"--to", "a", "-h", "--to", "b"}}) {
        EXPECT_TRUE(cli::parse_arguments(kFlags, args, false).has("help"));
    }
}

// One faulty list of arguments and the complete error it should give.
struct BadArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadArgumentsCase& c, std::ostream* os) {
    *os << c.name;
}

class BadArguments : public ::testing::TestWithParam<BadArgumentsCase> {};

TEST_P(BadArguments, AreRefusedWithOneLine) {
    // Positionals are not allowed here, which is what makes the case with 'extra' a mistake.
    EXPECT_EQ(usage_error_of([&] { cli::parse_arguments(kFlags, GetParam().args, false); }),
              GetParam().error);
}

// An unknown flag is named without its joined value, so --bogus=1 is reported as '--bogus'. A
// newline inside an argument is printed as \x0A, which keeps the message on a single line whatever
// the user typed.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadArguments,
    ::testing::Values(BadArgumentsCase{"UnknownFlag", {"--bogus"}, "unknown flag '--bogus'"},
                      BadArgumentsCase{
                          "UnknownFlagWithValue", {"--bogus=1"}, "unknown flag '--bogus'"},
                      BadArgumentsCase{"SingleDash", {"-x"}, "unknown flag '-x'"},
                      BadArgumentsCase{"MissingValue", {"--to"}, "--to needs a value (NAME)"},
                      BadArgumentsCase{"Twice", {"--to", "a", "--to", "b"}, "--to given twice"},
                      BadArgumentsCase{"ValueOnSwitch", {"--json=1"}, "--json takes no value"},
                      BadArgumentsCase{"Positional", {"extra"}, "unexpected argument 'extra'"},
                      BadArgumentsCase{"EscapedInTheLine", {"--a\nb"}, "unknown flag '--a\\x0Ab'"}),
    [](const auto& info) { return info.param.name; });

TEST(Numbers, AreReadWholeWithinTheirRange) {
    // The third argument is the smallest value accepted, and here the value equals it. The largest
    // is 4294967295, the top of an unsigned 32-bit number.
    EXPECT_EQ(cli::parse_unsigned("count", "1", 1), 1u);
    EXPECT_EQ(cli::parse_unsigned("count", "4294967295"), 4294967295u);
    EXPECT_EQ(cli::parse_positive("rate", "0.5"), 0.5);
    EXPECT_EQ(cli::parse_positive("rate", "1e3"), 1000.0);
    // Seconds come back as whole milliseconds, so 2.5 gives 2500.
    EXPECT_EQ(cli::parse_seconds("timeout", "2.5").count(), 2500);
    // Rounded up, so a tiny timeout is still one.
    EXPECT_EQ(cli::parse_seconds("timeout", "0.0001").count(), 1);
    // Signs, leading spaces and fractions are refused, though the C conversion functions would
    // skip the space or stop at the dot. 4294967296 is one above the range, and the twenty nines
    // do not fit even 64 bits, so an overflow must be noticed and not wrap into an acceptable
    // number.
    for (const char* text :
         {"0", "", "-1", "+1", " 1", "1.5", "4294967296", "99999999999999999999"}) {
        EXPECT_THROW(cli::parse_unsigned("count", text, 1), UsageError) << text;
    }
    // The usual floating-point conversions accept "nan" and "inf" and turn "1e999" into infinity,
    // so being positive is not enough: the value must be finite and the text used up to its end.
    for (const char* text : {"0", "-2", "", "5x", "nan", "inf", "1e999"}) {
        EXPECT_THROW(cli::parse_positive("rate", text), UsageError) << text;
    }
    // The range in the message starts at the minimum the caller passed, so it tells the user why 0
    // is refused.
    EXPECT_EQ(usage_error_of([] { cli::parse_unsigned("count", "0", 1); }),
              "--count wants a whole number from 1 to 4294967295, not '0'");
    EXPECT_EQ(usage_error_of([] { cli::parse_seconds("timeout", "1e8"); }),
              "--timeout wants at most 10000000 seconds, not '1e8'");
    // Choices are compared with their case, so 'command' does not match Command, and the message
    // lists the accepted spellings.
    EXPECT_EQ(usage_error_of([] {
                  cli::parse_choice("topic", "command", {"Command", "Telemetry"});
              }),
              "--topic wants Command or Telemetry, not 'command'");
}

// 1,500,042 microseconds after the epoch is 00:00:01.500042. The last digits are not zero, so a
// formatter that rounds to milliseconds would be caught.
const std::chrono::system_clock::time_point kReceived{std::chrono::microseconds(1'500'042)};

// Texts are escaped twice. The dump form first turns a newline into \x0A and doubles a backslash,
// then JSON doubles every backslash again and escapes the quote. One backslash in dest therefore
// becomes four in the line, and the newline becomes \\x0A. Bytes above 7F go through the dump form
// too, so the line stays plain ASCII.
TEST(MessageLines, JsonQuotesTheDumpsEscapedTexts) {
    const Bytes data = {0x00, 0x0F, 0xAB};
    // No origin is given, so the line ends after "received", without writer, written or sequence.
    const cli::SeenMessage message{"Command", "src",      "a\"b\\c\nd", "type",
                                   "",        "\xC3\xA9", data,         kReceived};
    EXPECT_EQ(cli::json_line(message),
              "{\"topic\":\"Command\",\"source\":\"src\",\"dest\":\"a\\\"b\\\\\\\\c\\\\x0Ad\","
              "\"type\":\"type\",\"extra1\":\"\",\"extra2\":\"\\\\xC3\\\\xA9\",\"size\":3,"
              "\"payload\":\"000FAB\",\"received\":\"1970-01-01T00:00:01.500042Z\"}\n");
}

// The sizes sit on the edges: nothing to show, exactly 16 bytes with no ellipsis, and 17, where
// the bytes shown stay the same and "..." marks the rest.
TEST(MessageLines, SpyShowsTheFirst16Bytes) {
    const struct {
        std::size_t size;
        const char* bytes;
    } cases[] = {
        {0, ""},
        {16, ": 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, A, B, C, D, E, F"},
        {17, ": 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, A, B, C, D, E, F, ..."},
    };
    for (const auto& c : cases) {
        Bytes data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        const cli::SeenMessage message{"Telemetry", "a b", "c\x7F", "", "", "", data, kReceived};
        // The size printed is the full one even when the bytes are cut. An empty type still leaves
        // its brackets, and the control character 7F in dest is escaped.
        EXPECT_EQ(cli::spy_line(message), "Telemetry a b -> c\\x7F () " + std::to_string(c.size) +
                                              " bytes" + c.bytes + "\n");
    }
}

// Writes a line and reads it back, so the reader must undo both escapings in reverse order: JSON
// first, then the dump form.
TEST(Capture, ReadsBackEveryByteOfWhatJsonLineWrote) {
    std::string every_byte;
    Bytes payload;
    for (int i = 0; i < 256; ++i) {
        every_byte.push_back(static_cast<char>(i));
        payload.push_back(static_cast<std::uint8_t>(i));
    }
    korvan::MessageOrigin origin;
    for (std::size_t i = 0; i < origin.writer.size(); ++i) {
        // Multiples of 17 give 00, 11, 22 up to FF, so a byte that is swapped or left out shows at
        // once in the printed writer.
        origin.writer[i] = static_cast<std::uint8_t>(i * 17);
    }
    // 250 microseconds before the time of receipt gives 1.499792 s. The two times differ, so
    // mixing them up would fail.
    origin.written = kReceived - std::chrono::microseconds(250);
    // 2 to the 40th does not fit 32 bits, so a narrower type anywhere on the way would lose it.
    origin.sequence = 1ull << 40;
    // The dest holds a real backslash followed by x41. It has to come back as those four
    // characters and not as the letter A.
    const cli::SeenMessage seen{"Telemetry", every_byte, "a\\x41\"b", "x\ny", "",
                                "\\",        payload,    kReceived,   origin};
    const std::string line = cli::json_line(seen);
    EXPECT_NE(line.find(R"("writer":"00.11.22.33.44.55.66.77.88.99.aa.bb|cc.dd.ee.ff",)"
                        R"("written":"1970-01-01T00:00:01.499792Z","sequence":1099511627776})"),
              std::string::npos)
        << line;
    const auto message = cli::parse_capture_line(line);
    EXPECT_EQ(message.topic, "Telemetry");
    EXPECT_EQ(message.source, every_byte);
    EXPECT_EQ(message.dest, "a\\x41\"b");
    EXPECT_EQ(message.type, "x\ny");
    EXPECT_EQ(message.extra1, "");
    EXPECT_EQ(message.extra2, "\\");
    EXPECT_EQ(message.data, payload);
    EXPECT_EQ(message.received, kReceived);
    EXPECT_EQ(message.writer, "00.11.22.33.44.55.66.77.88.99.aa.bb|cc.dd.ee.ff");
    EXPECT_EQ(message.written, origin.written);
    EXPECT_EQ(message.sequence, origin.sequence);
}

TEST(MessageLines, WriterGuidLeavesOutTheEntityIdsLeadingZerosAsFastDdsDoes) {
    korvan::MessageOrigin origin;
    // The byte 01 prints as "01" among the first twelve bytes and as "1" among the last four,
    // after the bar.
    origin.writer = {0x01, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0x01, 0x03};
    EXPECT_EQ(korvan::writer_text(origin), "01.0f.00.00.00.00.00.00.00.00.00.0a|0.0.1.3");
}

TEST(Capture, TakesWhatAScriptMayWriteToo) {
    // Other members, spacing, JSON's own escapes, no extras, no size, a time without fraction.
    const auto message = cli::parse_capture_line(
        R"( { "note" : 1.5e3, "topic":"Command", "source":"caf\u00e9\ud83d\ude00", "dest":"b\/c\t",)"
        R"( "type":"", "payload":"00ff", "ok":true, "received":"2026-01-02T03:04:05Z" } )");
    EXPECT_EQ(message.source, "caf\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(message.dest, "b/c\t");
    EXPECT_EQ(message.extra1, "");
    EXPECT_EQ(message.data, (Bytes{0x00, 0xFF}));
    // A time without a fraction reads as a whole second, and printing it fills in six zeros.
    EXPECT_EQ(cli::utc_timestamp(*message.received), "2026-01-02T03:04:05.000000Z");
    // The time of receipt is optional. A line without it is accepted and leaves the field empty,
    // so callers must test it before use.
    EXPECT_FALSE(cli::parse_capture_line(
                     R"({"topic":"Command","source":"","dest":"","type":"","payload":""})")
                     .received);
}

struct BadCaptureCase {
    const char* name;
    const char* line;
    const char* error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadCaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class BadCaptureLine : public ::testing::TestWithParam<BadCaptureCase> {};

// Errors come from two layers. A text with \q is bad JSON and is reported by column, whereas \\q
// is good JSON that decodes to a backslash and q, which the dump form's reader then refuses.
TEST_P(BadCaptureLine, IsRefusedSayingWhy) {
    const std::string error = usage_error_of([&] { cli::parse_capture_line(GetParam().line); });
    const std::string expected = GetParam().error;
    // What follows the column is nlohmann's own wording, which its releases change.
    if (expected.rfind("not JSON at column ", 0) == 0) {
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    } else {
        EXPECT_EQ(error, expected);
    }
}

// A macro and not a constant, because adjacent literals can be joined only at compile time. Its 34
// characters count towards the columns expected after it, so changing it means working out 69 and
// 76 again.
#define KORVAN_FIELDS R"("source":"s","dest":"d","type":"t")"
// Columns count from 1. The 17 characters of the cut line end inside a string, so the error is at
// column 18, one past the last. A time must have the right shape and also exist: month 13, 30
// February, hour 24 and a signed month are refused, as is a time without its Z. A "size" is
// checked against the payload, so "00" with size 2 is an error and not a hint.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadCaptureLine,
    ::testing::Values(
        BadCaptureCase{"NotJson", "Command s -> d", "not JSON at column 1:"},
        BadCaptureCase{"NotAnObject", R"(["topic","Command"])", "not a JSON object"},
        BadCaptureCase{"Nested", R"({"topic":{"a":1}})", "\"topic\" is not a string"},
        BadCaptureCase{"NoValue", R"({"topic":})", "not JSON at column 10:"},
        BadCaptureCase{"CutShort", R"({"topic":"Command)", "not JSON at column 18:"},
        BadCaptureCase{"MoreAfter", R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":""} x)",
                       "not JSON at column 69:"},
        BadCaptureCase{
            "LoneHighSurrogate",
            R"({"topic":"Command","source":"\ud83d","dest":"d","type":"t","payload":""})",
            "not JSON at column 36:"},
        BadCaptureCase{
            "LoneLowSurrogate",
            R"({"topic":"Command","source":"\ude00","dest":"d","type":"t","payload":""})",
            "not JSON at column 35:"},
        BadCaptureCase{"RawTab",
                       "{\"topic\":\"Command\",\"source\":\"a\tb\",\"dest\":\"d\",\"type\":\"t\","
                       "\"payload\":\"\"}",
                       "not JSON at column 31:"},
        BadCaptureCase{"MinusInfinity",
                       R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":"","size":-inf})",
                       "not JSON at column 76:"},
        BadCaptureCase{"SizeAsText",
                       R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":"00","size":"1"})",
                       "\"size\" is not a whole number: \"1\""},
        BadCaptureCase{"TextAsNumber",
                       R"({"topic":"Command","source":5,"dest":"d","type":"t","payload":""})",
                       "\"source\" is not a string"},
        BadCaptureCase{"Twice", R"({"topic":"Command","topic":"Command"})",
                       "\"topic\" given twice"},
        BadCaptureCase{"NoPayload", R"({"topic":"Command",)" KORVAN_FIELDS "}", "no \"payload\""},
        BadCaptureCase{"UnknownTopic", R"({"topic":"Status",)" KORVAN_FIELDS R"(,"payload":""})",
                       "\"topic\" is neither Command nor Telemetry"},
        BadCaptureCase{"OddPayload", R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":"ABC"})",
                       "\"payload\" has an odd number of hex digits"},
        BadCaptureCase{"NotHexPayload",
                       R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":"0G"})",
                       "\"payload\" is not hex digits"},
        BadCaptureCase{"SizeDisagrees",
                       R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":"00","size":2})",
                       "\"size\" is 2 but \"payload\" has 1 bytes"},
        BadCaptureCase{"LoneBackslash",
                       R"({"topic":"Command","source":"a\\qb","dest":"d","type":"t","payload":""})",
                       "a text has a backslash that is neither \\\\ nor \\xHH"},
        BadCaptureCase{"UnknownJsonEscape",
                       R"({"topic":"Command","source":"a\qb","dest":"d","type":"t","payload":""})",
                       "not JSON at column 32:"},
        BadCaptureCase{"BadTime",
                       R"({"topic":"Command",)" KORVAN_FIELDS
                       R"(,"payload":"","received":"yesterday"})",
                       "\"received\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: "
                       "'yesterday'"},
        BadCaptureCase{"Month13",
                       R"({"topic":"Command",)" KORVAN_FIELDS
                       R"(,"payload":"","received":"2026-13-02T03:04:05Z"})",
                       "\"received\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: "
                       "'2026-13-02T03:04:05Z'"},
        BadCaptureCase{"February30",
                       R"({"topic":"Command",)" KORVAN_FIELDS
                       R"(,"payload":"","received":"2026-02-30T03:04:05Z"})",
                       "\"received\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: "
                       "'2026-02-30T03:04:05Z'"},
        BadCaptureCase{"Hour24",
                       R"({"topic":"Command",)" KORVAN_FIELDS
                       R"(,"payload":"","received":"2026-01-02T24:00:00Z"})",
                       "\"received\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: "
                       "'2026-01-02T24:00:00Z'"},
        BadCaptureCase{"SignedField",
                       R"({"topic":"Command",)" KORVAN_FIELDS
                       R"(,"payload":"","received":"2026-+1-02T03:04:05Z"})",
                       "\"received\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: "
                       "'2026-+1-02T03:04:05Z'"},
        BadCaptureCase{"TimeAsNumber",
                       R"({"topic":"Command",)" KORVAN_FIELDS
                       R"(,"payload":"","received":1767322445})",
                       "\"received\" is not a string"},
        BadCaptureCase{"SequenceBelowOne",
                       R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":"","sequence":-1})",
                       "\"sequence\" is not a whole number: -1"},
        BadCaptureCase{"WrittenNotATime",
                       R"({"topic":"Command",)" KORVAN_FIELDS R"(,"payload":"","written":"now"})",
                       "\"written\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: "
                       "'now'"},
        BadCaptureCase{"TimeWithoutZone",
                       R"({"topic":"Command",)" KORVAN_FIELDS
                       R"(,"payload":"","received":"2026-01-02T03:04:05.5"})",
                       "\"received\" is not a UTC time such as 2026-01-02T03:04:05.678901Z: "
                       "'2026-01-02T03:04:05.5'"}),
    [](const auto& info) { return info.param.name; });

// The contents are a std::string and not a C string, since one case is built at run time with a
// very long payload.
struct CaptureFileCase {
    const char* name;
    std::string contents;
    std::size_t messages;  // read before the end or the error
    // The length in bytes of the last line when it was cut short: {"topic":"Comm gives 14. It is
    // empty when no such line was met.
    std::optional<std::size_t> cut_line;
    std::string error;  // how the error begins; "" when it reads to its end
};

// GoogleTest finds this overload through the type of its argument, so it has to stay in the same
// namespace as the struct.
void PrintTo(const CaptureFileCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureFile : public ::testing::TestWithParam<CaptureFileCase> {};

TEST_P(CaptureFile, ReadsWhatIsWholeAndSkipsOnlyALastLineCutShort) {
    const CaptureFileCase& c = GetParam();
    // The expected errors spell out this same path, built from the case name, so renaming a case
    // means changing its error text as well.
    const std::string path = ::testing::TempDir() + "capture-" + c.name;
    // Binary mode keeps "\r\n" and "\n" as written. The stream closes at the end of the statement,
    // before the reader opens the file.
    std::ofstream(path, std::ios::binary) << c.contents;
    cli::CaptureReader reader(path);
    std::size_t messages = 0;
    // The counter lives outside the lambda, so the messages read before an error are still known
    // after the exception.
    const std::string error = usage_error_of([&] {
        while (reader.next()) {
            ++messages;
        }
    });
    const std::string expected = c.error.empty() ? "(none)" : c.error;
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    EXPECT_EQ(messages, c.messages);
    // Asked after reading has stopped, since a cut line is discovered only at the end of the file.
    // An error on an earlier line stops the reader before that and leaves this empty.
    EXPECT_EQ(reader.cut_line(), c.cut_line);
    std::remove(path.c_str());
}

// Has no newline of its own, so each case decides how its lines end.
#define KORVAN_LINE R"({"topic":"Command","source":"s","dest":"d","type":"t","payload":"00"})"
// A missing final newline is not enough to call a line cut: if it parses, it counts as a message.
// Only one that lacks the newline and also fails to parse is skipped and measured. Blank lines are
// passed over, but still count in the line numbers. The long case holds 300,000 hex digits, which
// is 150,000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, CaptureFile,
    ::testing::Values(
        CaptureFileCase{"Whole", KORVAN_LINE "\n" KORVAN_LINE "\n", 2, std::nullopt, ""},
        CaptureFileCase{"BlankLinesAndCarriageReturns",
                        "\n" KORVAN_LINE "\r\n  \n" KORVAN_LINE "\r\n", 2, std::nullopt, ""},
        // Written by hand, or by a program that ends without one: whole all the same.
        CaptureFileCase{"LastWithoutNewline", KORVAN_LINE "\n" KORVAN_LINE, 2, std::nullopt, ""},
        CaptureFileCase{"LastCutShort", KORVAN_LINE "\n" KORVAN_LINE "\n{\"topic\":\"Comm", 2, 14,
                        ""},
        CaptureFileCase{"OnlyACutLine", "{\"topic\"", 0, 8, ""},
        // With its newline the line was written whole, so it is wrong, not cut short.
        CaptureFileCase{"BadLastLineWithItsNewline", KORVAN_LINE "\n{\"topic\":\"Comm\n", 1,
                        std::nullopt,
                        "line 2 of '" + ::testing::TempDir() +
                            "capture-BadLastLineWithItsNewline': not JSON at column 15: "},
        CaptureFileCase{"BadMiddleLineBeforeACutOne", KORVAN_LINE "\n{}\n" KORVAN_LINE "\n{\"to", 1,
                        std::nullopt,
                        "line 2 of '" + ::testing::TempDir() +
                            "capture-BadMiddleLineBeforeACutOne': no \"topic\""},
        // Longer than one read from the file: the line is put together across reads.
        CaptureFileCase{"LinesLongerThanARead",
                        R"({"topic":"Command","source":"s","dest":"d","type":"t","payload":")" +
                            std::string(300000, 'A') + "\"}\n" KORVAN_LINE "\n",
                        2, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });
#undef KORVAN_LINE
#undef KORVAN_FIELDS

TEST(TrafficStats, FiguresAreOfEachStreamsLastWindowOfMessages) {
    using std::chrono::milliseconds;
    // Times are passed in and never taken from a real clock, so the figures come out the same on
    // every run.
    const cli::TrafficStats::Clock::time_point start{};
    // The window counts messages, not seconds, and is kept for each stream, that is for each
    // topic, source and dest.
    cli::TrafficStats stats(4);
    // Five on one stream: the first falls out of the window of 4, so the 5 s gap goes with it.
    for (const auto& [at, bytes] : std::vector<std::pair<int, std::size_t>>{
             {0, 100}, {5000, 2}, {6000, 4}, {8000, 4}, {9000, 6}}) {
        stats.count("Command", "a", "b", bytes, start + milliseconds(at));
    }
    // One message is no stream yet; two that came at once have no rate.
    stats.count("Command", "a", "c", 1, start);
    // Both arrive at the same instant, so the span between them is zero and a rate would mean
    // dividing by zero.
    stats.count("Telemetry", "a", "b", 7, start + milliseconds(3000));
    stats.count("Telemetry", "a", "b", 7, start + milliseconds(3000));

    const auto figures = stats.figures(start + milliseconds(9500));
    // An assertion that ends the test, because the lines below index into the list.
    ASSERT_EQ(figures.size(), 2u);
    const auto& f = figures[0];
    EXPECT_EQ(f.dest, "b");
    EXPECT_EQ(f.messages, 4u);
    // Intervals 1, 2 and 1 s.
    EXPECT_DOUBLE_EQ(f.messages_per_s, 0.75);
    EXPECT_DOUBLE_EQ(f.interval_mean, 4.0 / 3);
    EXPECT_DOUBLE_EQ(f.interval_min, 1.0);
    EXPECT_DOUBLE_EQ(f.interval_max, 2.0);
    // The deviations from the mean of 4/3 are -1/3, 2/3 and -1/3. Their squares average 2/9, whose
    // root is about 0.471. The division is by the number of intervals, not by one less.
    EXPECT_NEAR(f.interval_jitter, std::sqrt(2.0) / 3, 1e-12);
    // What came after the first of the window (4 + 4 + 6) over its span of 4 s.
    EXPECT_DOUBLE_EQ(f.bytes_per_s, 3.5);
    // Unlike the rate, the mean size counts the first message of the window too: 2 + 4 + 4 + 6
    // over four messages.
    EXPECT_DOUBLE_EQ(f.size_mean, 4.0);
    EXPECT_EQ(f.size_min, 2u);
    EXPECT_EQ(f.size_max, 6u);
    // From the last message at 9 s to the 9.5 s passed to figures().
    EXPECT_DOUBLE_EQ(f.silent_s, 0.5);
    EXPECT_EQ(cli::hz_line(f, "T"),
              "T Command a -> b: 0.750 msg/s over 4 messages, interval mean 1.333 s min 1.000 s "
              "max 2.000 s jitter 0.471 s, last 0.5 s ago\n");
    EXPECT_EQ(cli::bw_line(f, "T"),
              "T Command a -> b: 3.5 B/s over 4 messages, size mean 4.0 B min 2 B max 6 B, last "
              "0.5 s ago\n");
    // Rates of messages and intervals carry six decimals, byte rate, mean size and silence three,
    // so this line keeps more digits than the two made for reading. The time is a text from the
    // caller and is put in as given.
    EXPECT_EQ(cli::figures_json_line(f, "T"),
              "{\"time\":\"T\",\"topic\":\"Command\",\"source\":\"a\",\"dest\":\"b\","
              "\"messages\":4,\"messages_per_s\":0.750000,\"interval_mean_s\":1.333333,"
              "\"interval_min_s\":1.000000,\"interval_max_s\":2.000000,"
              "\"interval_jitter_s\":0.471405,\"bytes_per_s\":3.500,\"size_mean\":4.000,"
              "\"size_min\":2,\"size_max\":6,\"silent_s\":0.500}\n");

    EXPECT_EQ(figures[1].topic, "Telemetry");
    // With no time between the messages the rates are reported as zero, which also keeps infinity,
    // a value JSON has no way to write, out of the output.
    EXPECT_EQ(figures[1].messages_per_s, 0.0);
    EXPECT_EQ(figures[1].bytes_per_s, 0.0);
    EXPECT_EQ(figures[1].interval_jitter, 0.0);
}

}  // namespace
