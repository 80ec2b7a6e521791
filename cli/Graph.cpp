/*
 * Joins the bus as a query, lets discovery fill in for a while, takes the resulting graph and
 * renders its participants and endpoints as columns of text or as JSON. A caller gets its wait
 * from gathering_from, hands it to gather_graph, then passes the returned graph to the formatting
 * functions, which look participants up in it by GUID and no longer need the bus. Texts announced
 * by peers go through dump::escape_text on the way out, while GUIDs are written as they stand.
 */
#include "Graph.hpp"

#include "Dump.hpp"

namespace cli {
namespace {

// The help text in gathering_flag spells this default out as "1", so the two must change together.
constexpr std::chrono::milliseconds kDefaultGathering{1000};

}  // namespace

Flag json_graph_flag() {
    return {"json", "", "print one JSON document instead of lines"};
}

// gathering_from looks the flag up by the name given here.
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
    const auto bus = join_bus(options, "korvan-" + verb, stop, korvan::BusView::whole_domain,
                              korvan::Presence::query);
    // True means a stop was requested during the wait. The graph is then not read, and nullopt
    // lets the caller tell this from a graph with nothing in it.
    if (stop.wait_for(gathering)) {
        return std::nullopt;
    }
    korvan::BusGraph graph = bus->graph();
    if (!graph.whole_domain) {
        // Goes to standard error, so a JSON document on standard output stays parseable, and the
        // partial graph is still returned.
        write_stderr("korvan " + verb +
                     ": a Discovery Server's client is told only of part of the domain");
    }
    return graph;
}

std::string guid_prefix(const std::string& guid) {
    // Without a '|', find gives npos and substr returns the whole text, so a bare prefix passes
    // through unchanged.
    return guid.substr(0, guid.find('|'));
}

// The pointer leads into graph.participants, so it holds only while that graph lives unchanged.
// The whole GUID is compared: a bare prefix finds nothing.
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
    // Spaces are replaced after escaping, so the backslash added here does not itself go through
    // escape_text. "Gnss Service" becomes Gnss\x20Service.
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

namespace cli {
namespace {

nlohmann::ordered_json texts_json(const std::vector<std::string>& texts) {
    // Starting from array() makes an empty list print as []; a default-constructed value would
    // print as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& text : texts) {
        list.push_back(dump::escape_text(text));
    }
    return list;
}

nlohmann::ordered_json filter_json(const korvan::BusFilter& filter) {
    // An empty expression stands for no filter and becomes JSON null, not an object with empty
    // fields.
    if (filter.expression.empty()) {
        return nullptr;
    }
    return {{"class", dump::escape_text(filter.class_name)},
            {"expression", dump::escape_text(filter.expression)},
            {"parameters", texts_json(filter.parameters)}};
}

}  // namespace

std::string representations_text(const korvan::BusEndpoint& endpoint) {
    // The default is filled in for text only: for the same endpoint endpoint_json writes an empty
    // list.
    if (endpoint.representations.empty()) {
        return "XCDR1";
    }
    std::string text;
    for (const std::string& representation : endpoint.representations) {
        text += (text.empty() ? "" : " or ") + dump::escape_text(representation);
    }
    return text;
}

std::string qos_text(const korvan::BusEndpoint& endpoint) {
    return std::string(korvan::name_of(endpoint.reliability)) + ", " +
           korvan::name_of(endpoint.durability) + ", " + representations_text(endpoint);
}

nlohmann::ordered_json participant_json(const korvan::BusParticipant& participant) {
    return {{"name", dump::escape_text(participant.name)},
            {"guid", participant.guid},
            {"guid_prefix", guid_prefix(participant.guid)},
            {"host", dump::escape_text(participant.host)},
            {"user", dump::escape_text(participant.user)},
            {"process", dump::escape_text(participant.process)},
            {"query", participant.query}};
}

nlohmann::ordered_json endpoint_json(const korvan::BusGraph& graph,
                                     const korvan::BusEndpoint& endpoint) {
    const korvan::BusParticipant* participant = participant_of(graph, endpoint.participant_guid);
    const bool subscription = endpoint.kind == korvan::BusEndpoint::Kind::subscription;
    // "participant" is null when the graph holds no participant of that GUID, which differs from
    // "" for one without a name; the prefix is there in both cases.
    nlohmann::ordered_json json = {
        {"kind", subscription ? "subscription" : "publication"},
        {"guid", endpoint.guid},
        {"participant", participant ? nlohmann::ordered_json(dump::escape_text(participant->name))
                                    : nlohmann::ordered_json(nullptr)},
        {"participant_guid_prefix", guid_prefix(endpoint.participant_guid)},
        {"topic", dump::escape_text(endpoint.topic)},
        {"type", dump::escape_text(endpoint.type)},
        {"reliability", korvan::name_of(endpoint.reliability)},
        {"durability", korvan::name_of(endpoint.durability)},
        {"history", nullptr},
        {"representations", texts_json(endpoint.representations)}};
    // These keys are absent for a publication, not null, and ordered_json keeps them last.
    if (subscription) {
        json["reads_this_bus"] = endpoint.reads_this_bus;
        json["filter"] = filter_json(endpoint.filter);
    }
    return json;
}

void write_json(const nlohmann::ordered_json& document) {
    // dump() without an indent puts the document on one line. It throws on text that is not valid
    // UTF-8, one more reason why peers' texts are escaped before they get here.
    dump::write_stdout(document.dump() + "\n");
}

}  // namespace cli
