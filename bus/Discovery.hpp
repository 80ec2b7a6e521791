// The bus graph as discovery reports it, kept up to date from the participant listener's
// callbacks. It has a lock of its own, held only to copy a few texts, so discovery callbacks
// never wait on a handler.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <korvan/BusGraph.hpp>
#include <korvan/Types.hpp>

#include "FastDds.hpp"

namespace korvan {

// Sets the participant's discovery role for `view` and tells whether discovery will show it the
// whole domain. A Discovery Server's client, named in the profile or in ROS_DISCOVERY_SERVER
// (which Fast DDS applies to a participant of the default discovery), hears only of the
// participants it shares a topic with; a super client hears of all of them.
bool ask_for_view(eprosima::fastdds::dds::DomainParticipantQos& qos, BusView view);

// Makes the participant announce itself as a query (Presence::query), and tells whether the
// properties a participant announced say it is one.
void announce_query(eprosima::fastdds::dds::DomainParticipantQos& qos);
bool claims_query(const std::vector<std::pair<std::string, std::string>>& properties);

class Discovery {
  public:
    explicit Discovery(bool whole_domain);

    // Discovery reports this participant too; it is left out of what the others see.
    void set_own(const dds::rtps::GuidPrefix_t& own);

    void participant_changed(const dds::ParticipantSeen& seen);
    void subscription_changed(const dds::EndpointSeen& seen);
    void publication_changed(const dds::EndpointSeen& seen);

    BusGraph snapshot() const;

    // The topic of a discovered remote publication.
    std::optional<std::string> topic_of(const dds::rtps::GUID_t& writer) const;

    // Whether the remote subscription `reader` is the one of `dest`: its filter passes messages to
    // dest and no others, or it takes everything and its participant is named dest. False for
    // one not (yet) discovered.
    bool is_for(const dds::rtps::GUID_t& reader, const std::string& dest) const;

    // Whether the remote subscription `reader` proves it is dest's own in dest's partition: it
    // is in that partition and its participant is named dest. Any reader may claim a partition;
    // only the name of its participant, which discovery reports, ties it to dest.
    bool proves_partition_of(const dds::rtps::GUID_t& reader, const std::string& dest) const;

  private:
    const bool whole_domain_;
    mutable std::mutex mutex_;
    dds::rtps::GuidPrefix_t own_;
    std::map<dds::rtps::GuidPrefix_t, BusParticipant> participants_;
    std::map<dds::rtps::GUID_t, BusEndpoint> endpoints_;
    // The named partitions of each subscription in any.
    std::map<dds::rtps::GUID_t, std::vector<std::string>> partitions_;
};

// The destination a subscription's filter passes alone (dest = 'X'), if it does.
std::optional<std::string> addressee_of(const std::string& expression,
                                        const std::vector<std::string>& parameters);

}  // namespace korvan
