/*
 * Gathers what the verbs have in common: the table of them, the help and manual texts, the shared
 * flags and the way onto the bus. A verb is found by name in all_verbs; its preparation can turn
 * the parsed arguments into BusOptions, topics and time limits, and throws UsageError for bad ones
 * while nothing has been joined yet. join_bus later makes the participant from those options. The
 * table of exit statuses feeds both the overview and the manual, so the two agree.
 */
#include "Verbs.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Output.hpp"

namespace cli {
namespace {

// Both the choices --topic accepts and the topics taken without it. topic_flag spells the same
// names out by hand in its help, so a change here needs one there.
const std::vector<std::string> kTopics = {"Command", "Telemetry"};
// Peers see a killed command-line peer gone as soon as they see the service gone.
constexpr std::uint16_t kLeaseMs = 3000;
// Above it, a participant's port numbers pass 65535 with the standard port mapping.
constexpr std::uint32_t kMostDomain = 232;

// A name and what it means, for the overview and the man pages.
struct Explained {
    std::string name;
    std::string brief;  // in the overview's one line; empty when it has no place there
    std::string meaning;
};

// The numbers are text here and values in ExitStatus, and nothing ties the two together: a new or
// changed status has to be entered in both. The overview prints the entries in this order.
const std::vector<Explained> kExitStatuses = {
    {"0", "done (also when the output's reader goes)",
     "done; also when the reader of standard output goes, as head does once it has its lines"},
    {"1", "timed out",
     "what the verb waited for did not come in time: --timeout ran out, send's addressee did not "
     "match or acknowledge, or nobody uses the topic info was asked about"},
    {"2", "bad input",
     "a flag, value, payload or file it cannot use, said in one line before the bus is joined"},
    {"3", "bus failure",
     "Fast DDS refused the participant (a bad profile, missing certificates), a topic, filter or "
     "publisher, or a publish"},
    {"4", "the output failed",
     "standard output could not be written (a full disk, a closed descriptor), said in one line"},
    {"5", "doctor found a fault",
     "doctor found a fault on the bus or this host, each said in a line of its own"},
    {"128+N", "ended by signal N",
     "ended by signal N, Ctrl-C (SIGINT), SIGTERM or SIGHUP, after leaving the bus so that peers "
     "see it go at once"},
};

// The briefs are empty because these entries go to the manual alone, which prints the meanings.
const std::vector<Explained> kEnvironment = {
    {"FASTRTPS_DEFAULT_PROFILES_FILE", "",
     "the Fast DDS XML profile to join with: interfaces, discovery, transports, a secured bus's "
     "identity; --profile sets it. Fast DDS also reads DEFAULT_FASTRTPS_PROFILES.xml from the "
     "working directory"},
    {"SKIP_DEFAULT_XML_FILE", "", "1: do not read DEFAULT_FASTRTPS_PROFILES.xml"},
    {"ROS_DISCOVERY_SERVER", "",
     "ADDRESS:PORT of a Discovery Server to discover the others through instead of multicast"},
};

// Text for a man page, where a backslash and a hyphen are written escaped.
std::string roff_text(const std::string& text) {
    // Each character is looked at once and the result built apart, so a backslash put in for a
    // hyphen is not escaped again: --domain becomes \-\-domain.
    std::string escaped;
    for (const char c : text) {
        escaped += c == '\\'  ? std::string("\\e")
                   : c == '-' ? std::string("\\-")
                              : std::string(1, c);
    }
    return escaped;
}

// A section of help2man's include file: each name in bold, its meaning indented below.
std::string man_section(const std::string& title, const std::vector<Explained>& entries) {
    std::string text = "[" + title + "]\n";
    for (const Explained& entry : entries) {
        // The meaning starts a line of its own, and roff takes a line that begins with a dot or an
        // apostrophe for a request. roff_text does not escape those, so no meaning may begin with
        // one.
        text += ".TP\n.B " + roff_text(entry.name) + "\n" + roff_text(entry.meaning) + "\n";
    }
    return text;
}

// "Exit status: 0 done, 1 timed out, ...", wrapped as the rest of the overview is.
std::string exit_status_line() {
    std::string text = "Exit status:";
    // Where the current line begins in `text`, so that its length is the text's size less this.
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < kExitStatuses.size(); ++i) {
        const std::string item = " " + kExitStatuses[i].name + " " + kExitStatuses[i].brief +
                                 (i + 1 < kExitStatuses.size() ? "," : ".");
        // Up to "2 bad input," the first line has 83 characters; " 3 bus failure," has 15 and
        // would make it 98, so it opens the next line.
        if (text.size() - line_start + item.size() > 88) {
            text += "\n";
            line_start = text.size();
            // Leaves out the space that parts an item from the one before it on the same line.
            text += item.substr(1);
        } else {
            text += item;
        }
    }
    return text + "\n";
}

}  // namespace

// Built at the first call and kept until the program ends, so the pointers find_verb hands out
// stay valid. The order is the one the overview lists the verbs in.
const std::vector<Verb>& all_verbs() {
    static const std::vector<Verb> verbs = {send_verb(),
                                            listen_verb(),
                                            spy_verb(),
                                            hz_verb(),
                                            bw_verb(),
                                            record_verb(),
                                            replay_verb(),
                                            capture_info_verb(),
                                            topics_verb(),
                                            info_verb(),
                                            peers_verb(),
                                            doctor_verb(),
                                            discovery_server_verb(),
                                            completion_verb()};
    return verbs;
}

// The name must match in full, with no abbreviations. Hidden verbs are found too, as hiding
// affects the overview alone. An unknown name gives null, which the caller has to test.
const Verb* find_verb(const std::string& name) {
    for (const Verb& verb : all_verbs()) {
        if (verb.name == name) {
            return &verb;
        }
    }
    return nullptr;
}

std::string overview_text() {
    std::string text =
        "Usage: korvan VERB [FLAGS]\n\n"
        "A peer on the service bus, for people and scripts: it sends addressed messages, prints\n"
        "what arrives for a name as the service's own dump does, watches all traffic, measures\n"
        "its rates, records and replays it, and lists the participants.\n\n";
    for (const Verb& verb : all_verbs()) {
        if (verb.hidden) {
            continue;
        }
        // A name too long for the column has the summary on a line of its own.
        std::string name = "  " + verb.name;
        // The summaries start at column 10, counting the indent of two. A name of 7 letters leaves
        // one space before its summary; one of 8 fills the column, so its summary moves to the
        // next line, indented by 10.
        name += name.size() < 10 ? std::string(10 - name.size(), ' ') : "\n" + std::string(10, ' ');
        text += name + verb.summary + "\n";
    }
    text +=
        "\nEvery verb on the bus takes --domain N (0 to 232, default 0), --profile FILE (a\n"
        "secured bus's identity) and --verbose, and every verb --help; see korvan VERB --help,\n"
        "or korvan help VERB. korvan --version prints the version; korvan --help or korvan\n"
        "help, this text, and korvan alone, this text and exit status 2.\n\n" +
        exit_status_line() +
        "\n"
        "Examples:\n"
        "  korvan listen --as Gnss_Service --count 1\n"
        "      the service's next command, as the GNSS service gets it\n"
        "  korvan hz --from Gnss_Hardware_Service\n"
        "      how often the service sends\n";
    return text;
}

std::string man_sections() {
    return man_section("EXIT STATUS", kExitStatuses) + man_section("ENVIRONMENT", kEnvironment);
}

std::string help_of(const Verb& verb) {
    return help_text(verb.name, verb.synopsis, verb.description, verb.flags, verb.examples);
}

std::string version_text() {
    // Adjacent string literals are joined by the compiler, so KORVAN_VERSION has to be a macro
    // that expands to a quoted string.
    return "korvan " KORVAN_VERSION "\n";
}

// bus_options reads domain, verbose and profile, and main's run_verb looks for help and version,
// by the names given here. Renaming a flag means changing those places too.
std::vector<Flag> with_common_flags(std::vector<Flag> flags) {
    flags.push_back({"domain", "N", "the bus domain, 0 to 232 (default 0, the service's)"});
    flags.push_back({"verbose", "", "write the bus layer's log lines to standard error"});
    flags.push_back({"profile", "FILE",
                     "join with this Fast DDS profile, such as an identity's profile.xml from "
                     "scripts/make-bus-keys (default: FASTRTPS_DEFAULT_PROFILES_FILE)"});
    flags.push_back({"help", "", "show this text"});
    flags.push_back({"version", "", "show korvan's version"});
    return flags;
}

const std::vector<std::string>& bus_topics() {
    return kTopics;
}

Flag topic_flag(const std::string& help) {
    return {"topic", "Command|Telemetry", help};
}

std::string checked_topic(const std::string& text) {
    return parse_choice("topic", text, kTopics);
}

std::vector<std::string> chosen_topics(const Arguments& arguments) {
    if (const auto topic = arguments.value("topic")) {
        return {checked_topic(*topic)};
    }
    return kTopics;
}

// Throws UsageError for a bad option, so it belongs in a verb's preparation, before the bus is
// joined.
BusOptions bus_options(const Arguments& arguments) {
    const std::string profile = arguments.value_or("profile", "");
    // Opened just to see that it can be read, and closed at once. A bad path is then reported as
    // bad input, exit status 2, before Fast DDS gets to see it. An empty profile means the default
    // and is not tested.
    if (!profile.empty() && !std::ifstream(profile)) {
        throw UsageError("--profile: cannot read " + profile);
    }
    // Filled by position, so the order must be that of BusOptions' fields. With the standard
    // mapping, the ports of domain 232 start at 7400 + 250 * 232 = 65400, and those of 233 would
    // start at 65650, past 65535.
    return {parse_unsigned("domain", arguments.value_or("domain", "0"), 0, kMostDomain),
            arguments.has("verbose"), profile};
}

std::unique_ptr<korvan::Korvan> join_bus(const BusOptions& options, const std::string& name,
                                         const korvan::Cancellation& stop, korvan::BusView view,
                                         korvan::Presence presence, korvan::LogSink also) {
    // Stays empty when nobody wants the lines, neither --verbose nor `also`.
    korvan::LogSink log;
    if (options.verbose || also) {
        // The sink is kept beyond this call, so it owns copies of what it needs and refers to no
        // local variable. It tests both receivers at each line, as either may be there without the
        // other.
        log = [verbose = options.verbose, also = std::move(also)](const std::string& line) {
            if (verbose) {
                write_stderr(line);
            }
            if (also) {
                also(line);
            }
        };
    }
    // Fast DDS reads its profile from the file this names when the participant is made.
    if (!options.profile.empty()) {
        // Has to come before the participant is made below. It replaces a value the user had set,
        // and holds for the whole process: a later join without a profile would still find this
        // one.
        setenv("FASTRTPS_DEFAULT_PROFILES_FILE", options.profile.c_str(), 1);
    }
    return std::make_unique<korvan::Korvan>(options.domain, kLeaseMs, name, std::move(log), view,
                                            korvan::KorvanLimits{}, stop, presence);
}

std::optional<std::chrono::milliseconds> timeout_from(const Arguments& arguments) {
    if (const auto timeout = arguments.value("timeout")) {
        return parse_seconds("timeout", *timeout);
    }
    return std::nullopt;
}

// The clash is looked for only when --duration is given, which is enough, since it takes both
// flags. watch_traffic relies on it, having a single deadline whose exit status depends on which
// of the two was set.
std::optional<std::chrono::milliseconds> duration_from(const Arguments& arguments) {
    const auto duration = arguments.value("duration");
    if (!duration) {
        return std::nullopt;
    }
    if (arguments.has("timeout")) {
        throw UsageError("give --timeout or --duration, not both");
    }
    return parse_seconds("duration", *duration);
}

// The maximum stands for "never", so a caller can compare it or take the earlier of two times
// without a special case. It is returned as it is, since adding a duration to it would overflow.
Clock::time_point deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    return timeout ? Clock::now() + *timeout : Clock::time_point::max();
}

std::string seconds_text(std::chrono::milliseconds duration) {
    char text[32];
    // %g drops trailing zeros and keeps six significant digits: 5000 ms gives "5 s" and 250 ms
    // "0.25 s", but 1234567 ms is rounded to "1234.57 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

bool standard_output_gone() {
    // Asked for nothing, poll reports only the end's errors and hang-ups.
    pollfd output{STDOUT_FILENO, 0, 0};
    // The time-out of 0 makes poll return at once. A failed poll counts as not gone, and so does a
    // closed descriptor, which poll reports as POLLNVAL, outside this mask.
    return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

// Adds the newline itself, so callers pass the line without one.
void write_stderr(const std::string& line) {
    dump::write_stderr(line + "\n");
}

}  // namespace cli
