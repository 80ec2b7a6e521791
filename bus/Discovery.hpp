// The bus graph as discovery reports it, kept up to date from the participant listener's
// callbacks. It has a lock of its own, held only to copy a few texts, so discovery callbacks
// never wait on a handler.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>
#include <fastdds/rtps/reader/ReaderDiscoveryInfo.h>
#include <fastdds/rtps/writer/WriterDiscoveryInfo.h>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <korvan/BusGraph.hpp>
#include <korvan/Types.hpp>

namespace korvan {

// Sets the participant's discovery role for `view` and tells whether discovery will show it the
// whole domain. A Discovery Server's client, named in the profile or in ROS_DISCOVERY_SERVER
// (which Fast DDS applies to a participant of the default discovery), hears only of the
// participants it shares a topic with; a super client hears of all of them.
bool ask_for_view(eprosima::fastdds::dds::DomainParticipantQos& qos, BusView view);

class Discovery {
  public:
    explicit Discovery(bool whole_domain);

    // Discovery reports this participant too; it is left out of what the others see.
    void set_own(const eprosima::fastrtps::rtps::GuidPrefix_t& own);

    void participant_changed(const eprosima::fastrtps::rtps::ParticipantDiscoveryInfo& info);
    void subscription_changed(const eprosima::fastrtps::rtps::ReaderDiscoveryInfo& info);
    void publication_changed(const eprosima::fastrtps::rtps::WriterDiscoveryInfo& info);

    BusGraph snapshot() const;

    // The topic of a discovered remote publication.
    std::optional<std::string> topic_of(const eprosima::fastrtps::rtps::GUID_t& writer) const;

    // Whether the remote subscription `reader` is the one of `dest`: its filter passes messages to
    // dest and no others, or it takes everything and its participant is named dest. False for
    // one not (yet) discovered.
    bool is_for(const eprosima::fastrtps::rtps::GUID_t& reader, const std::string& dest) const;

  private:
    const bool whole_domain_;
    mutable std::mutex mutex_;
    eprosima::fastrtps::rtps::GuidPrefix_t own_;
    std::map<eprosima::fastrtps::rtps::GuidPrefix_t, BusParticipant> participants_;
    std::map<eprosima::fastrtps::rtps::GUID_t, BusEndpoint> endpoints_;
};

}  // namespace korvan
