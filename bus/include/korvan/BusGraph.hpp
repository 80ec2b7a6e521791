// What a participant has learned through discovery of the others on its bus: who they are and
// which topics they publish and subscribe to, with the filter each subscription announces. A
// BusGraph is a copy taken at one moment; it does not change after.
#pragma once

#include <string>
#include <vector>

namespace korvan {

struct BusParticipant {
    // Fast DDS's text form of the participant's GUID, e.g.
    // "01.0f.3a.1c.81.4b.00.00.01.00.00.00|0.0.1.c1".
    std::string guid;
    std::string name;
    // What the participant says of where it runs, empty when it says nothing: Fast DDS announces
    // its host's name, the user and the process id; other implementations usually nothing.
    std::string host;
    std::string user;
    std::string process;
};

// The content filter a subscription announced; an empty expression means it takes everything.
struct BusFilter {
    std::string
        class_name;  // "DDSSQL" for Fast DDS's SQL filter, Korvan's own for `FIELD = 'text'`
    std::string expression;
    std::vector<std::string> parameters;
};

struct BusEndpoint {
    enum class Kind { subscription, publication };
    Kind kind;
    std::string guid;
    std::string participant_guid;
    std::string topic;
    std::string type;
    BusFilter filter;  // subscriptions only
};

struct BusGraph {
    // The others on the bus, in GUID order; this participant and its endpoints are not in it.
    std::vector<BusParticipant> participants;
    std::vector<BusEndpoint> endpoints;
    // False for a client of a Discovery Server, which is told only of the participants it shares
    // a topic with: the graph then shows part of the domain.
    bool whole_domain = true;
};

// How a subscription's filter treats messages to `dest`.
enum class Addressing {
    to_dest,     // its filter is `dest = 'D'` for this D: it is D's subscription
    everything,  // no filter: it takes every message, whatever its destination
    elsewhere,   // its filter is `dest = 'E'` for some other E
    other,       // a filter on something else, or one this layer does not read
};

Addressing addressing(const BusFilter& filter, const std::string& dest);

}  // namespace korvan
