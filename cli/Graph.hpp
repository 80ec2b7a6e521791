// What discovery shows of the bus, for peers, topics and info: joined as an observer of the whole
// domain, gathered for a while, then read.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <korvan/BusGraph.hpp>
#include <nlohmann/json.hpp>

#include "Verbs.hpp"

namespace cli {

// --wait S: how long to gather (default 1 s).
Flag gathering_flag();
std::chrono::milliseconds gathering_from(const Arguments& arguments);

// --json, for the verbs that print the graph.
Flag json_graph_flag();

// Joins as `name` (a query, see korvan::Presence), lets discovery gather for `gathering` and
// returns what it found; nullopt when a stop signal came first. Says on standard error when
// discovery shows only part of the domain.
std::optional<korvan::BusGraph> gather_graph(const BusOptions& options, const std::string& verb,
                                             std::chrono::milliseconds gathering,
                                             korvan::Cancellation& stop);

// "01.0f.3a.1c.81.4b.00.00.01.00.00.00": the part of a GUID that names its participant.
std::string guid_prefix(const std::string& guid);

// The participant of `guid` (a participant's), or nullptr.
const korvan::BusParticipant* participant_of(const korvan::BusGraph& graph,
                                             const std::string& guid);

// A participant's name, or a topic's or type's, as one column of a line: escaped as the dump
// escapes texts, a space as \x20 too, so that the columns after it stay where a reader splits
// them; "(unnamed)" for a participant that announces no name (Cyclone DDS's, say) rather than an
// empty column.
std::string name_column(const std::string& name);

// "XCDR1", "XCDR1 or XCDR2": what an endpoint writes or accepts (XCDR1 when it names none).
std::string representations_text(const korvan::BusEndpoint& endpoint);

// "reliable, volatile, XCDR1": the QoS an endpoint announced, as info shows it.
std::string qos_text(const korvan::BusEndpoint& endpoint);

// The JSON forms of --json, texts from peers escaped as the dump escapes them: a participant with
// its name, GUID, where it runs and whether it says it is a query; an endpoint with its
// participant, QoS, representations and filter ("history" is null: discovery does not tell it).
nlohmann::ordered_json participant_json(const korvan::BusParticipant& participant);
nlohmann::ordered_json endpoint_json(const korvan::BusGraph& graph,
                                     const korvan::BusEndpoint& endpoint);

// One JSON document as one line on standard output.
void write_json(const nlohmann::ordered_json& document);

// "name (prefix)", the name as name_column gives it; "(unknown) (prefix)" for one not discovered.
std::string participant_text(const korvan::BusGraph& graph, const std::string& participant_guid);

}  // namespace cli
