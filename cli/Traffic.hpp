// What the verbs that watch the bus (spy, hz, bw, record) share: which messages they take, when
// they end, and the watch itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MessageLines.hpp"
#include "Verbs.hpp"

namespace cli {

// The topics to watch and, when given, the exact source, destination and type a message must
// bear to be taken.
struct Selection {
    std::vector<std::string> topics;
    std::optional<std::string> source, dest, type;

    bool passes(const std::string& source_text, const std::string& dest_text,
                const std::string& type_text) const;
};

// --topic, --from, --to and --type.
std::vector<Flag> selection_flags();
Selection selection_from(const Arguments& arguments);

struct Ending {
    std::optional<std::uint32_t> count;
    std::optional<std::chrono::milliseconds> timeout;   // ends in failure
    std::optional<std::chrono::milliseconds> duration;  // ends in success
};

// --count (when the verb counts messages), --timeout and --duration.
std::vector<Flag> ending_flags(bool with_count);
Ending ending_from(const Arguments& arguments);

using SeenHandler = std::function<void(const SeenMessage& message)>;

struct Watch {
    std::string verb;         // for the time-out line
    std::string participant;  // the name it joins as
    Selection selection;
    Ending ending;
    SeenHandler seen;                    // on a thread of the bus, never two at once
    std::function<void()> every_second;  // on the calling thread; may be empty
    // Reads as an observer, so that a stuck or slow watcher never holds back any writer; what it
    // missed is said on standard error when it ends.
    bool observe = false;
};

// Joins the bus and hands `seen` every selected message until the ending or a stop signal.
// Returns kDone, or kTimedOut once it has said so on standard error.
int watch_traffic(const BusOptions& bus_options, const Watch& watch, korvan::Cancellation& stop);

}  // namespace cli
