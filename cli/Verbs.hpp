// The verbs of the command-line peer, and what they all share: the common flags, the exit
// statuses and the way onto the bus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvan/Korvan.hpp>

#include "Arguments.hpp"

namespace cli {

using Clock = korvan::Cancellation::Clock;

enum ExitStatus : int {
    kDone = 0,
    kTimedOut = 1,
    kBadInput = 2,
    kBusFailure = 3,
    kOutputFailed = 4,
    kUnhealthy = 5
};

// A verb ready to run with all its options read: it joins the bus, does its work, and returns
// the exit status. `stop` is requested at a stop signal, and when standard output fails; the verb
// then returns after leaving the bus. A verb may request it too, to end its own wait.
using PreparedVerb = std::function<int(korvan::Cancellation& stop)>;

struct Verb {
    std::string name;
    std::string summary;
    std::string synopsis;
    std::string description;
    std::string examples;     // command lines, each indented and followed by what it does
    std::vector<Flag> flags;  // the common ones included
    bool takes_positionals;
    // Reads the options, and any payload, before the stop signals are blocked (so Ctrl-C still
    // ends a read from the terminal) and before the bus is joined; bad input is a UsageError.
    PreparedVerb (*prepare)(const Arguments& arguments);
    // Left out of the overview: a verb for the build rather than for people.
    bool hidden = false;
};

const std::vector<Verb>& all_verbs();
const Verb* find_verb(const std::string& name);
std::string overview_text();
std::string help_of(const Verb& verb);
// The EXIT STATUS and ENVIRONMENT sections of every man page, as help2man includes them.
std::string man_sections();
// "korvan 0.1.0", and a newline.
std::string version_text();

// Builders of the verbs, one per source file.
Verb send_verb();
Verb listen_verb();
Verb spy_verb();
Verb hz_verb();
Verb bw_verb();
Verb record_verb();
Verb replay_verb();
Verb capture_info_verb();
Verb completion_verb();
Verb peers_verb();
Verb discovery_server_verb();
Verb topics_verb();
Verb info_verb();
Verb doctor_verb();

// --domain, --verbose, --profile, --help and --version, after the verb's own flags.
std::vector<Flag> with_common_flags(std::vector<Flag> flags);

// Command and Telemetry, the topics of the bus.
const std::vector<std::string>& bus_topics();

// The flag that picks one of the bus's topics, and the topics it picked (both when not given).
Flag topic_flag(const std::string& help);
std::vector<std::string> chosen_topics(const Arguments& arguments);
std::string checked_topic(const std::string& text);

struct BusOptions {
    std::uint32_t domain;
    bool verbose;
    // A Fast DDS profile to join with, such as a secured bus's identity; empty for the default.
    std::string profile;
};
BusOptions bus_options(const Arguments& arguments);

// Joins the domain as participant `name`, seeing as much of it as `view` asks, its waits ended
// by `stop`; when verbose, the bus layer's log lines go to standard error, and to `also` when one
// is given. A verb that only looks at the bus joins as a query, which services do not log.
std::unique_ptr<korvan::Korvan> join_bus(const BusOptions& options, const std::string& name,
                                         const korvan::Cancellation& stop,
                                         korvan::BusView view = korvan::BusView::own_topics,
                                         korvan::Presence presence = korvan::Presence::peer,
                                         korvan::LogSink also = {});

// --timeout, if given.
std::optional<std::chrono::milliseconds> timeout_from(const Arguments& arguments);
// --duration, if given; with --timeout too, a UsageError (one ends in failure, one in success).
std::optional<std::chrono::milliseconds> duration_from(const Arguments& arguments);
// That long from now, or never.
Clock::time_point deadline_after(std::optional<std::chrono::milliseconds> timeout);

// "5 s", "0.25 s".
std::string seconds_text(std::chrono::milliseconds duration);

// Whether standard output is a pipe or socket whose reader has gone, as `| head -1`'s does once it
// has its line. A verb that writes only now and then would otherwise learn it at its next write.
bool standard_output_gone();

// A line for standard error, flushed at once.
void write_stderr(const std::string& line);

}  // namespace cli
