// korvan peers: the participants of the domain, by name, or as they come and go.
#include <map>
#include <mutex>
#include <string>

#include "Dump.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

constexpr std::chrono::milliseconds kDefaultGathering{1000};

struct PeersOptions {
    BusOptions bus;
    bool watch;
    std::chrono::milliseconds gathering;
};

PeersOptions read_options(const Arguments& arguments) {
    const auto wait = arguments.value("wait");
    if (wait && arguments.has("watch")) {
        throw UsageError("--wait is for a list; --watch runs until stopped");
    }
    return {bus_options(arguments), arguments.has("watch"),
            wait ? parse_seconds("wait", *wait) : kDefaultGathering};
}

// Participants by name; several may bear the same one.
class PeerList {
  public:
    void changed(const std::string& name, bool present) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (present) {
            ++count_[name];
        } else if (auto found = count_.find(name); found != count_.end() && --found->second == 0) {
            count_.erase(found);
        }
    }

    // A line per participant, in name order.
    std::string lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const auto& [name, count] : count_) {
            for (int i = 0; i < count; ++i) {
                text += dump::escape_text(name) + "\n";
            }
        }
        return text;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, int> count_;
};

void print_change(const std::string& name, bool present) {
    dump::write_stdout((present ? "joined " : "left ") + dump::escape_text(name) + "\n");
}

int run_peers(const PeersOptions& options, StopSignals& stop) {
    PeerList peers;
    const auto bus = join_bus(options.bus, "korvan-peers");
    if (options.watch) {
        bus->watch_peers(print_change);
        stop.wait_until(Clock::time_point::max());
        return kDone;
    }
    bus->watch_peers(
        [&peers](const std::string& name, bool present) { peers.changed(name, present); });
    if (stop.wait_for(options.gathering) == Wakeup::deadline) {
        dump::write_stdout(peers.lines());
    }
    return kDone;
}

PreparedVerb prepare_peers(const Arguments& arguments) {
    return
        [options = read_options(arguments)](StopSignals& stop) { return run_peers(options, stop); };
}

}  // namespace

Verb peers_verb() {
    return {
        "peers",
        "list the participants on the domain",
        "[FLAGS]",
        "Joins the domain as korvan-peers, gathers the participants that announce themselves\n"
        "for --wait seconds and prints their names, one a line, in name order. With --watch,\n"
        "prints \"joined NAME\" and \"left NAME\" as each comes and goes, until stopped; one\n"
        "that is killed goes when its lease runs out.",
        "  korvan peers\n      the participants on domain 0\n"
        "  korvan peers --watch --domain 7\n      each participant on domain 7 as it comes and "
        "goes\n",
        with_common_flags({
            {"watch", "", "print each participant as it comes and goes, until stopped"},
            {"wait", "S", "gather for S seconds before printing the list (default 1)"},
        }),
        false,
        prepare_peers,
    };
}

}  // namespace cli
