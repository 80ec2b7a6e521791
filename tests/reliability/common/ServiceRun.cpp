/*
 * Starts the service through a shell that sends its standard output to a file, then learns its
 * state by reading that file again from the start at each poll. The same text is later split into
 * dumps and log lines. A heading line is what marks a dump for the parser, the counter and the
 * text filter alike, so a change to the printed format must be made in the helpers here too. CPU
 * time and peak memory come from /proc instead.
 */
#include "ServiceRun.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "Lines.hpp"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// Splits at the last " to ", so a source that itself contains " to " stays whole: "Command
// received from A to B to C" gives source "A to B" and dest "C".
bool parse_heading(const std::string& line, Dump& dump) {
    for (const char* heading : {"Command", "Telemetry"}) {
        const std::string start = std::string(heading) + " received from ";
        if (!starts_with(line, start)) {
            continue;
        }
        const auto to = line.rfind(" to ");
        // In "Command received from to B" the match begins on the prefix's own last space, at 21
        // with a prefix of 22; the source length below would then wrap around.
        if (to == std::string::npos || to < start.size()) {
            return false;
        }
        dump.heading = heading;
        dump.source = line.substr(start.size(), to - start.size());
        dump.dest = line.substr(to + 4);
        return true;
    }
    return false;
}

bool is_heading(const std::string& line) {
    return starts_with(line, "Command received from ") ||
           starts_with(line, "Telemetry received from ");
}

// The dump's own digits: uppercase only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte of at most two digits and no leading zero, as the dump writes it.
bool parse_byte(std::string_view token, std::vector<std::uint8_t>& data) {
    // "0" and "A" pass, while "0A" and an empty token do not.
    if (token.empty() || token.size() > 2 || (token.size() == 2 && token[0] == '0')) {
        return false;
    }
    int value = 0;
    for (char c : token) {
        const int digit = hex_digit(c);
        if (digit < 0) return false;
        value = value * 16 + digit;
    }
    data.push_back(static_cast<std::uint8_t>(value));
    return true;
}

// "Data (N bytes): A, B, ..." with exactly N bytes.
bool parse_data(const std::string& line, std::vector<std::uint8_t>& data) {
    const std::string start = "Data (";
    const auto count_end = line.find(" bytes): ");
    if (!starts_with(line, start) || count_end == std::string::npos) {
        return false;
    }
    const std::string declared_text = line.substr(start.size(), count_end - start.size());
    // Digits only, as stoull would also take a sign or leading blanks.
    if (declared_text.empty() ||
        declared_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::size_t declared = std::stoull(declared_text);
    std::string_view bytes(line);
    // Nine is the length of " bytes): ". From "Data (3 bytes): 1, A, FF" this leaves "1, A, FF",
    // which is read as 1, 10 and 255; with zero bytes nothing is left and the loop does not run.
    bytes.remove_prefix(count_end + 9);
    data.clear();
    data.reserve(declared);
    while (!bytes.empty()) {
        const auto comma = bytes.find(", ");
        // Without a further comma the token runs to the end of the line. A separator with nothing
        // after it is refused here, since removing it would leave an empty rest and end the loop
        // as if the list were complete.
        if (!parse_byte(bytes.substr(0, comma), data) ||
            (comma != std::string_view::npos && comma + 2 == bytes.size())) {
            return false;
        }
        bytes.remove_prefix(comma == std::string_view::npos ? bytes.size() : comma + 2);
    }
    return data.size() == declared;
}

}  // namespace

ParsedOutput parse_output(const std::string& text) {
    ParsedOutput parsed;
    const auto lines = test_support::split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_heading(lines[i])) {
            parsed.log_lines.push_back(lines[i]);
            continue;
        }
        Dump dump;
        // The length check comes first because the later ones read the next two lines. A heading
        // too near the end of the text is thus broken, not out of range.
        const bool whole = i + 2 < lines.size() && parse_heading(lines[i], dump) &&
                           starts_with(lines[i + 1], "Type: ") &&
                           parse_data(lines[i + 2], dump.data);
        if (!whole) {
            parsed.broken.push_back(lines[i].substr(0, 200));
            // Only the heading is skipped, so the lines after it are looked at again: one may open
            // a good dump, and the rest count as log lines.
            continue;
        }
        dump.type = lines[i + 1].substr(6);
        parsed.dumps.push_back(std::move(dump));
        i += 2;
    }
    return parsed;
}

std::string dump_text(const std::string& output) {
    std::string dumps;
    const auto lines = test_support::split_lines(output);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_heading(lines[i])) {
            continue;
        }
        // Takes the lines as they stand, without parse_output's checks; a dump cut off by the end
        // of the text gives the lines it has.
        for (std::size_t k = i; k < i + 3 && k < lines.size(); ++k) {
            dumps += lines[k] + "\n";
        }
        i += 2;
    }
    return dumps;
}

ServiceRun::ServiceRun(std::string output_path, const std::vector<std::string>& launcher,
                       const std::string& shell_setup)
    : output_path_(std::move(output_path)) {
    std::vector<std::string> command = launcher;
    // The setup text is joined on directly, so it must end in a separator, as in "umask 022; ".
    // The path and program come in as arguments rather than inside the script, so spaces or quotes
    // in them need no escaping. The argument "sh" below fills $0, which makes the output path $1;
    // after the shift, "$@" is the service alone.
    const std::string script = shell_setup + "out=$1; shift; exec \"$@\" >\"$out\"";
    for (const std::string& part : {std::string("/bin/sh"), std::string("-c"), script,
                                    std::string("sh"), output_path_, std::string(SERVICE_PATH)}) {
        command.push_back(part);
    }
    // The first word of the launcher is the program to start, or /bin/sh when there is no
    // launcher.
    const std::string program = command.front();
    command.erase(command.begin());
    process_ = std::make_unique<test_support::Process>(program, command);
}

bool ServiceRun::wait_for_output_containing(const std::string& text, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The output is looked at before the clock, so even a zero timeout gets one look.
        if (output().find(text) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool ServiceRun::wait_until_ready(milliseconds timeout) {
    // Readiness rests on this text in the service's output; if its wording changes, every wait
    // here runs to its timeout.
    return wait_for_output_containing("subscription on Telemetry", timeout);
}

bool ServiceRun::wait_for_dumps(std::size_t count, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (dump_count() >= count) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// A file the shell has not yet created reads as empty text, so polling can begin right after the
// start.
std::string ServiceRun::output() const {
    std::ifstream file(output_path_, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Counted by the lines that open a dump, cheaply enough to poll while a burst arrives.
std::size_t ServiceRun::dump_count() const {
    std::ifstream file(output_path_, std::ios::binary);
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) {
        // A heading counts as soon as it is in the file, even before the two lines that follow it.
        count += is_heading(line) ? 1 : 0;
    }
    return count;
}

ResourceUse ServiceRun::resource_use() const {
    const std::string proc = "/proc/" + std::to_string(pid());
    std::ifstream stat_file(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    std::ifstream status(proc + "/status");
    std::uint64_t peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (starts_with(line, "VmHWM:")) {
            // stoull skips the blanks before the number and stops at the unit after it.
            peak = std::stoull(line.substr(6));
        }
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {static_cast<double>(user + system) / ticks, peak};
}

void ServiceRun::stop() {
    process_->signal(SIGTERM);
    process_->wait(5s);
}

void clean_shared_memory() {
    test_support::Process clean("/usr/bin/fastdds", {"shm", "clean"});
    const auto status = clean.wait(20s);
    // An empty status means the command did not end in time; it is tested first, as the macros
    // need a value. A failure is recorded but does not stop the scenario.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "fastdds shm clean failed";
}

std::string scenario_file(const std::string& name) {
    const std::string dir = std::string(SUMMARY_DIR) + "/files";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    // An old file must go before the service starts: until the shell truncates it, a wait could
    // find the last run's text and return too early. Removing a file that is not there is no
    // error.
    std::filesystem::remove(path);
    return path;
}

}  // namespace reliability
