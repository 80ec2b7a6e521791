#include "Graph.hpp"

#include "Dump.hpp"

namespace cli {
namespace {

constexpr std::chrono::milliseconds kDefaultGathering{1000};

}  // namespace

Flag gathering_flag() {
    return {"wait", "S", "gather what discovery tells for S seconds first (default 1)"};
}

std::chrono::milliseconds gathering_from(const Arguments& arguments) {
    const auto wait = arguments.value("wait");
    return wait ? parse_seconds("wait", *wait) : kDefaultGathering;
}

std::optional<korvan::BusGraph> gather_graph(const BusOptions& options, const std::string& verb,
                                             std::chrono::milliseconds gathering,
                                             korvan::Cancellation& stop) {
    const auto bus = join_bus(options, "korvan-" + verb, stop, korvan::BusView::whole_domain);
    if (stop.wait_for(gathering)) {
        return std::nullopt;
    }
    korvan::BusGraph graph = bus->graph();
    if (!graph.whole_domain) {
        write_stderr("korvan " + verb +
                     ": a Discovery Server's client is told only of part of the domain");
    }
    return graph;
}

std::string guid_prefix(const std::string& guid) {
    return guid.substr(0, guid.find('|'));
}

const korvan::BusParticipant* participant_of(const korvan::BusGraph& graph,
                                             const std::string& guid) {
    for (const korvan::BusParticipant& participant : graph.participants) {
        if (participant.guid == guid) {
            return &participant;
        }
    }
    return nullptr;
}

std::string name_column(const std::string& name) {
    if (name.empty()) {
        return "(unnamed)";
    }
    std::string column;
    for (const char c : dump::escape_text(name)) {
        column += c == ' ' ? std::string("\\x20") : std::string(1, c);
    }
    return column;
}

std::string participant_text(const korvan::BusGraph& graph, const std::string& participant_guid) {
    const korvan::BusParticipant* participant = participant_of(graph, participant_guid);
    return (participant ? name_column(participant->name) : std::string("(unknown)")) + " (" +
           guid_prefix(participant_guid) + ")";
}

}  // namespace cli
