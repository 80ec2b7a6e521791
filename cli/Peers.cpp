// korvan peers: the participants of the domain, each by name and GUID prefix (two of one name are
// two lines), with where each runs when it says; or as they come and go.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "Dump.hpp"
#include "Graph.hpp"

namespace cli {
namespace {

// How often --watch looks at what discovery knows, and whether its reader is still there.
constexpr std::chrono::milliseconds kWatchPeriod{100};

// What the command line asked for, read once and then kept by the verb's closure. gathering serves
// only the list; the watch has no end of its own to wait for.
struct PeersOptions {
    BusOptions bus;
    bool watch;
    bool json;
    std::chrono::milliseconds gathering;
};

// The clash of --wait and --watch is refused first, before any value is parsed, because the watch
// would otherwise ignore the wait silently.
PeersOptions read_options(const Arguments& arguments) {
    if (arguments.has("wait") && arguments.has("watch")) {
        throw UsageError("--wait is for a list; --watch runs until stopped");
    }
    return {bus_options(arguments), arguments.has("watch"), arguments.has("json"),
            gathering_from(arguments)};
}

// "host gnss-box, user gnss, process 1234", of what the participant announced.
std::string whereabouts(const korvan::BusParticipant& participant) {
    std::string text;
    // The pairs hold pointers, so no text is copied just to be tested. A field left empty is
    // dropped along with its label: with no host, user gnss and process 1234 give "user gnss,
    // process 1234", without a leading comma.
    for (const auto& [label, value] :
         {std::pair{"host", &participant.host}, std::pair{"user", &participant.user},
          std::pair{"process", &participant.process}}) {
        if (!value->empty()) {
            text +=
                (text.empty() ? "" : ", ") + std::string(label) + " " + dump::escape_text(*value);
        }
    }
    return text;
}

// One whole line, newline included, for both the list and the watch, which puts its event word in
// front. A participant that announced nothing about itself gets no trailing space after its GUID
// prefix.
std::string peer_line(const korvan::BusParticipant& participant) {
    const std::string where = whereabouts(participant);
    return name_column(participant.name) + " " + guid_prefix(participant.guid) +
           (where.empty() ? "" : " " + where) + (participant.query ? " (a korvan query)" : "") +
           "\n";
}

std::vector<korvan::BusParticipant> by_name(std::vector<korvan::BusParticipant> participants) {
    // Sorts its own copy. The GUID breaks ties because std::sort keeps no order among equals:
    // without it, two participants of one name could swap places from one run to the next.
    std::sort(participants.begin(), participants.end(), [](const auto& a, const auto& b) {
        return std::tie(a.name, a.guid) < std::tie(b.name, b.guid);
    });
    return participants;
}

int list_peers(const PeersOptions& options, korvan::Cancellation& stop) {
    // Without a graph nothing is printed, not even an empty JSON document, and the verb still ends
    // with kDone.
    const auto graph = gather_graph(options.bus, "peers", options.gathering, stop);
    if (!graph) {
        return kDone;
    }
    std::string lines;
    // Made an array explicitly: a default json value is null, so a domain without participants
    // would otherwise be written as null instead of [].
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    std::map<std::string, int> named;
    for (const korvan::BusParticipant& participant : by_name(graph->participants)) {
        lines += peer_line(participant);
        listed.push_back(participant_json(participant));
        ++named[participant.name];
    }
    if (options.json) {
        write_json({{"domain", options.bus.domain},
                    {"whole_domain", graph->whole_domain},
                    {"participants", listed}});
    } else {
        dump::write_stdout(lines);
    }
    // Both get what is addressed to that name, so the addressee sees every message twice.
    for (const auto& [name, count] : named) {
        // Said on standard error so that the list or the JSON document on standard output stays
        // readable by a script.
        if (count > 1) {
            write_stderr("korvan peers: " + std::to_string(count) + " participants are named " +
                         name_column(name) + "; each gets what is addressed to it");
        }
    }
    return kDone;
}

// Prints each participant as discovery finds it and loses it, by GUID, so that a restarted
// service's "joined" and its former instance's "left" are told apart.
int watch_peers(const PeersOptions& options, korvan::Cancellation& stop) {
    const auto bus = join_bus(options.bus, "korvan-peers", stop, korvan::BusView::whole_domain,
                              korvan::Presence::query);
    // Empty at first, so the first round reports everyone already present as "joined".
    std::map<std::string, korvan::BusParticipant> known;
    for (;;) {
        std::map<std::string, korvan::BusParticipant> now;
        for (korvan::BusParticipant& participant : bus->graph().participants) {
            // Keyed by GUID, not name, so two participants of one name stay two entries. The key
            // is copied before the participant is moved from, since a map entry builds its first
            // member before its second.
            now.emplace(participant.guid, std::move(participant));
        }
        std::string lines;
        const auto change = [&](const char* event, const korvan::BusParticipant& participant) {
            lines += options.json
                         ? nlohmann::ordered_json{{"event", event},
                                                  {"participant", participant_json(participant)}}
                                   .dump() +
                               "\n"
                         : event + std::string(" ") + peer_line(participant);
        };
        // Departures go before arrivals: a service whose old GUID vanishes and whose new one
        // appears within one round reads "left", then "joined". The line for a departure comes
        // from known, since now no longer holds that participant.
        for (const auto& [guid, participant] : known) {
            if (now.count(guid) == 0) {
                change("left", participant);
            }
        }
        for (const auto& [guid, participant] : now) {
            if (known.count(guid) == 0) {
                change("joined", participant);
            }
        }
        if (!lines.empty()) {
            dump::write_stdout(lines);
        }
        // Replaced only after both comparisons. A participant whose details change under the same
        // GUID causes no line, but its later "left" shows the newest details.
        known = std::move(now);
        // The reader is checked every round because a quiet domain writes nothing, so no failed
        // write would reveal that it has gone. One that joins and leaves between two looks is not
        // reported.
        if (stop.wait_for(kWatchPeriod) || standard_output_gone()) {
            return kDone;
        }
    }
}

PreparedVerb prepare_peers(const Arguments& arguments) {
    // The options are read while the closure is being made, so a UsageError comes out of
    // prepare_peers itself, before the bus is joined.
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return options.watch ? watch_peers(options, stop) : list_peers(options, stop);
    };
}

}  // namespace

Verb peers_verb() {
    return {
        "peers",
        "list the participants on the domain",
        "[FLAGS]",
        "Joins the domain as korvan-peers, gathers the participants that announce themselves\n"
        "for --wait seconds and prints a line for each, in name order: its name (a space in it\n"
        "as \\x20, \"(unnamed)\" for none), its GUID prefix (which tells two of one name apart)\n"
        "and where it runs (host, user, process) when it announces that. Two or more of one name\n"
        "are also said on standard error: each gets what is addressed to that name. With\n"
        "--watch, prints \"joined ...\" and \"left ...\" as each comes and goes, until stopped or\n"
        "its reader goes; one that is killed goes when its lease runs out. With --json, one\n"
        "JSON document (with --watch, a line per change) with each participant's name, GUID,\n"
        "host, user, process and \"query\": true for a korvan query (peers, topics, info,\n"
        "doctor), which services do not log. It joins as such a query itself.",
        "  korvan peers\n      the participants on domain 0\n"
        "  korvan peers --watch --domain 7\n      each participant on domain 7 as it comes and "
        "goes\n"
        "  korvan peers --json | jq -r '.participants[].name'\n      their names, for a script\n",
        with_common_flags({
            {"watch", "", "print each participant as it comes and goes, until stopped"},
            gathering_flag(),
            json_graph_flag(),
        }),
        false,
        prepare_peers,
    };
}

}  // namespace cli
