// What a participant has learned through discovery of the others on its bus: who they are and
// which topics they publish and subscribe to, with the filter each subscription announces. A
// BusGraph is a copy taken at one moment; it does not change after.
#pragma once

#include <string>
#include <vector>

namespace korvan {

// The type every endpoint of the bus announces (BusMessage.idl); one of another type on a bus
// topic matches nobody of this one.
inline constexpr const char* kMessageTypeName = "korvan::BusMessage";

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
    // It says it is a short-lived query (korvan peers, topics, info, doctor), which services do
    // not log while it uses no topic. Anyone may say so: it proves nothing.
    bool query = false;
};

// The content filter a subscription announced; an empty expression means it takes everything.
struct BusFilter {
    std::string
        class_name;  // "DDSSQL" for Fast DDS's SQL filter, Korvan's own for `FIELD = 'text'`
    std::string expression;
    std::vector<std::string> parameters;
};

// The QoS an endpoint announced, in the order DDS matches them: a subscription matches a
// publication that offers at least what it asks for.
enum class Reliability { best_effort, reliable };
enum class Durability { volatile_, transient_local, transient, persistent };

// "best-effort", "reliable"; "volatile", "transient-local", "transient", "persistent".
const char* name_of(Reliability reliability);
const char* name_of(Durability durability);

struct BusEndpoint {
    enum class Kind { subscription, publication };
    Kind kind = Kind::subscription;
    std::string guid;
    std::string participant_guid;
    std::string topic;
    std::string type;
    BusFilter filter;  // subscriptions only
    Reliability reliability = Reliability::best_effort;
    Durability durability = Durability::volatile_;
    // The data representations it named, "XCDR1", "XCDR2", "XML" (a publication writes the first;
    // a subscription accepts any); none named means XCDR1. Discovery does not announce the
    // history QoS, so no endpoint's is known here.
    std::vector<std::string> representations;
    // False for a subscription that accepts no representation this bus writes (XCDR1): it matches
    // but can never receive a message, and Korvan's writers send it nothing.
    bool reads_this_bus = true;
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
