/*
 * Turns what Fast DDS discovery reports into a picture of the bus that can be queried. The
 * callbacks fill three maps: participants by GUID prefix, endpoints by GUID, and the named
 * partitions of subscriptions by GUID; the queries read them, and one mutex guards them all. An
 * endpoint's GUID begins with its participant's prefix, which is how a reader is tied to a
 * participant's name and how a departed participant's endpoints are found. The free functions set
 * up a participant's QoS before it is created and work out whom a subscription's filter addresses.
 */
#include "Discovery.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "FieldEqualsFilter.hpp"
#include "Partitions.hpp"
#include "RemoteReaders.hpp"

namespace korvan {
namespace {

namespace rtps = dds::rtps;
namespace fdds = eprosima::fastdds::dds;

std::string text_of(const rtps::GUID_t& guid) {
    std::ostringstream out;
    out << guid;
    return out.str();
}

// In RTPS the entities of a participant share its prefix and the participant itself has a fixed
// entity id, so its GUID follows from that of an endpoint. Its text then matches the guid stored
// by participant_changed().
rtps::GUID_t participant_of(const rtps::GuidPrefix_t& prefix) {
    return rtps::GUID_t(prefix, rtps::c_EntityId_RTPSParticipant);
}

// Puts the parameters in for %0, %1, ...; a reference to a parameter that is missing is left as
// it is, and then reads as no known filter.
std::string with_parameters(const std::string& expression,
                            const std::vector<std::string>& parameters) {
    // With parameters {"'X'"}, "dest = %0" becomes "dest = 'X'". Text that was put in is not
    // scanned again, so a % inside a parameter stays as it is.
    std::string out;
    for (std::size_t at = 0; at < expression.size(); ++at) {
        if (expression[at] == '%' && at + 1 < expression.size() &&
            std::isdigit(static_cast<unsigned char>(expression[at + 1]))) {
            // Takes the whole run of digits, so %10 means parameter ten and not parameter one
            // followed by a 0.
            std::size_t end = at + 1;
            while (end < expression.size() &&
                   std::isdigit(static_cast<unsigned char>(expression[end]))) {
                ++end;
            }
            const std::size_t index = std::stoul(expression.substr(at + 1, end - at - 1));
            if (index < parameters.size()) {
                out += parameters[index];
                // The loop's own increment then moves on to the first character after the digits.
                at = end - 1;
                continue;
            }
        }
        out += expression[at];
    }
    return out;
}

// Fast DDS announces "NAME:NUMBER", the number taken from its idea of a default domain.
std::string host_name(const std::string& announced) {
    // "box:42" gives "box", and "a:b:7" gives "a:b", since only the last colon counts. "box:" and
    // "a:b" come back whole, because no number ends them.
    const std::size_t colon = announced.rfind(':');
    if (colon == std::string::npos || colon + 1 == announced.size() ||
        announced.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        return announced;
    }
    return announced.substr(0, colon);
}

// Announced with the participant, as Fast DDS's fastdds.physical_data.* are.
const char* const kPresenceProperty = "korvan.presence";
const char* const kQueryPresence = "query";

BusEndpoint endpoint_from(BusEndpoint::Kind kind, const dds::EndpointSeen& seen) {
    BusEndpoint endpoint;
    endpoint.kind = kind;
    endpoint.guid = text_of(seen.guid);
    endpoint.participant_guid = text_of(participant_of(seen.guid.guidPrefix));
    endpoint.topic = seen.topic;
    endpoint.type = seen.type;
    endpoint.reliability = seen.reliability;
    endpoint.durability = seen.durability;
    for (const auto representation : seen.representations) {
        // Converted one at a time, so that the endpoint lists a separate text for each
        // representation.
        endpoint.representations.push_back(representations_text({representation}));
    }
    // Only a subscription has a filter and a reading side; for a publication these fields keep
    // their defaults.
    if (kind == BusEndpoint::Kind::subscription) {
        endpoint.filter = {seen.filter_class, seen.filter_expression, seen.filter_parameters};
        endpoint.reads_this_bus = reads_this_bus(seen.representations);
    }
    return endpoint;
}

}  // namespace

const char* name_of(Reliability reliability) {
    return reliability == Reliability::reliable ? "reliable" : "best-effort";
}

const char* name_of(Durability durability) {
    switch (durability) {
        case Durability::volatile_:
            return "volatile";
        case Durability::transient_local:
            return "transient-local";
        case Durability::transient:
            return "transient";
        case Durability::persistent:
            return "persistent";
    }
    // Reached only by a value outside the enumerators, which an enum can hold after a cast.
    return "unknown";
}

void announce_query(fdds::DomainParticipantQos& qos) {
    // The last argument marks the property as one to send with discovery; without it the property
    // would stay local and claims_query() would never see it elsewhere.
    qos.properties().properties().emplace_back(kPresenceProperty, kQueryPresence, true);
}

bool claims_query(const std::vector<std::pair<std::string, std::string>>& properties) {
    return std::any_of(properties.begin(), properties.end(), [](const auto& property) {
        return property.first == kPresenceProperty && property.second == kQueryPresence;
    });
}

// Works by changing `qos`, so it has to run before the participant is created from it. A role that
// is neither SIMPLE nor CLIENT is left alone and counts as seeing the whole domain.
bool ask_for_view(fdds::DomainParticipantQos& qos, BusView view) {
    using Protocol = dds::DiscoveryProtocol;
    auto& discovery = qos.wire_protocol().builtin.discovery_config;
    if (discovery.discoveryProtocol == Protocol::SIMPLE) {
        dds::ServerList servers;
        // Without servers the participant stays in simple discovery, where participants find each
        // other directly, so either view sees the whole domain.
        if (!dds::servers_from_environment(servers) || servers.empty()) {
            return true;
        }
        // The role is left at SIMPLE on purpose: Fast DDS then applies the variable and makes the
        // participant an ordinary client.
        if (view == BusView::own_topics) {
            return false;
        }
        // Any role but the default one keeps Fast DDS from applying the variable itself.
        discovery.discoveryProtocol = Protocol::SUPER_CLIENT;
        discovery.m_DiscoveryServers = servers;
        return true;
    }
    if (discovery.discoveryProtocol == Protocol::CLIENT) {
        if (view == BusView::own_topics) {
            return false;
        }
        discovery.discoveryProtocol = Protocol::SUPER_CLIENT;
    }
    return true;
}

Discovery::Discovery(bool whole_domain) : whole_domain_(whole_domain) {}

// Entries are compared with this prefix in snapshot() and not when they are stored, so what was
// reported before this call is left out as well.
void Discovery::set_own(const rtps::GuidPrefix_t& own) {
    std::lock_guard<std::mutex> lock(mutex_);
    own_ = own;
}

void Discovery::participant_changed(const dds::ParticipantSeen& seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (seen.status) {
        case dds::Seen::discovered:
        case dds::Seen::changed: {
            // Creates the entry on first sight and updates it afterwards, so a change that arrives
            // without an earlier discovery is still recorded.
            BusParticipant& participant = participants_[seen.guid.guidPrefix];
            participant.guid = text_of(seen.guid);
            participant.name = seen.name;
            participant.query = claims_query(seen.properties);
            for (const auto& [name, value] : seen.properties) {
                if (name == fdds::parameter_policy_physical_data_host) {
                    participant.host = host_name(value);
                } else if (name == fdds::parameter_policy_physical_data_user) {
                    participant.user = value;
                } else if (name == fdds::parameter_policy_physical_data_process) {
                    participant.process = value;
                }
            }
            break;
        }
        case dds::Seen::removed:
        case dds::Seen::dropped:
            participants_.erase(seen.guid.guidPrefix);
            // Its endpoints go with it, whether or not discovery reports each.
            for (auto it = endpoints_.begin(); it != endpoints_.end();) {
                // erase() returns the iterator after the removed entry, so the loop must not
                // advance it once more.
                it = it->first.guidPrefix == seen.guid.guidPrefix ? endpoints_.erase(it)
                                                                  : std::next(it);
            }
            for (auto it = partitions_.begin(); it != partitions_.end();) {
                it = it->first.guidPrefix == seen.guid.guidPrefix ? partitions_.erase(it)
                                                                  : std::next(it);
            }
            break;
        case dds::Seen::ignored:
            break;
    }
}

void Discovery::subscription_changed(const dds::EndpointSeen& seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen.status == dds::Seen::removed) {
        endpoints_.erase(seen.guid);
        partitions_.erase(seen.guid);
        return;
    }
    // The whole record is replaced, so nothing of an earlier announcement survives a change of
    // filter or QoS.
    endpoints_[seen.guid] = endpoint_from(BusEndpoint::Kind::subscription, seen);
    // An entry exists only while the reader is in a named partition. If the old one stayed after
    // the reader left, proves_partition_of() would go on accepting it.
    if (seen.partitions.empty()) {
        partitions_.erase(seen.guid);
    } else {
        partitions_[seen.guid] = seen.partitions;
    }
}

void Discovery::publication_changed(const dds::EndpointSeen& seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen.status == dds::Seen::removed) {
        endpoints_.erase(seen.guid);
        return;
    }
    endpoints_[seen.guid] = endpoint_from(BusEndpoint::Kind::publication, seen);
}

std::optional<std::string> Discovery::topic_of(const rtps::GUID_t& writer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = endpoints_.find(writer);
    // Both kinds of endpoint share one map, so a reader's GUID can be found here and has to be
    // turned down.
    if (found == endpoints_.end() || found->second.kind != BusEndpoint::Kind::publication) {
        return std::nullopt;
    }
    return found->second.topic;
}

// Returns copies, so the caller can use the graph without the lock while callbacks go on changing
// the maps.
BusGraph Discovery::snapshot() const {
    BusGraph graph;
    graph.whole_domain = whole_domain_;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [prefix, participant] : participants_) {
        if (prefix != own_) {
            graph.participants.push_back(participant);
        }
    }
    for (const auto& [guid, endpoint] : endpoints_) {
        if (guid.guidPrefix != own_) {
            graph.endpoints.push_back(endpoint);
        }
    }
    return graph;
}

bool Discovery::is_for(const rtps::GUID_t& reader, const std::string& dest) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto endpoint = endpoints_.find(reader);
    if (endpoint == endpoints_.end()) {
        return false;
    }
    switch (addressing(endpoint->second.filter, dest)) {
        case Addressing::to_dest:
            return true;
        // Without a filter only the participant's name tells whose reader it is. Until that
        // participant is known the answer is false, and it may turn true later.
        case Addressing::everything: {
            const auto participant = participants_.find(reader.guidPrefix);
            return participant != participants_.end() && participant->second.name == dest;
        }
        default:
            return false;
    }
}

bool Discovery::proves_partition_of(const rtps::GUID_t& reader, const std::string& dest) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto partitions = partitions_.find(reader);
    const auto participant = participants_.find(reader.guidPrefix);
    if (partitions == partitions_.end() || participant == participants_.end() ||
        participant->second.name != dest) {
        return false;
    }
    const std::string own = partitions::of(dest);
    // Names are compared exactly, so a reader whose partition is a wildcard such as "*" does not
    // pass, even though DDS would match it.
    return std::find(partitions->second.begin(), partitions->second.end(), own) !=
           partitions->second.end();
}

std::optional<std::string> addressee_of(const std::string& expression,
                                        const std::vector<std::string>& parameters) {
    // Parameters go in first, so that dest = %0 and the same condition written out are read alike.
    const auto condition = parse_field_equals(with_parameters(expression, parameters));
    if (!condition || condition->field != wire::Field::dest) {
        return std::nullopt;
    }
    return condition->value;
}

Addressing addressing(const BusFilter& filter, const std::string& dest) {
    // For dest "X", no expression gives everything, dest = 'X' gives to_dest, and dest = 'Y' gives
    // elsewhere. A condition on another field, or one that cannot be parsed, gives other, which
    // is_for() treats as no match.
    if (filter.expression.empty()) {
        return Addressing::everything;
    }
    const auto condition =
        parse_field_equals(with_parameters(filter.expression, filter.parameters));
    if (!condition || condition->field != wire::Field::dest) {
        return Addressing::other;
    }
    return condition->value == dest ? Addressing::to_dest : Addressing::elsewhere;
}

}  // namespace korvan
