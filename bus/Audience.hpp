// Which subscriptions of other participants a publisher reaches, and since when, counted in the
// messages it had published when each matched: a volatile writer gives a reader nothing written
// before the match, so only a reader matched before the first message can have them all.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Discovery.hpp"
#include "FastDds.hpp"

namespace korvan {

class Audience {
  public:
    explicit Audience(const Discovery& discovery) : discovery_(discovery) {}

    // From the writer's listener: `change` is +1 for a match, -1 for its end.
    void matched(const dds::rtps::GUID_t& reader, int change);

    // Before each write, so that a reader matched during it counts as late.
    void publishing();

    // Whether a subscription of `dest` is matched now.
    bool reaches(const std::string& dest) const;

    // Whether a subscription of `dest` has been matched since before the first message.
    bool reached_from_start(const std::string& dest) const;

    // The subscriptions of `dest` matched since before the first message.
    std::vector<dds::rtps::GUID_t> readers_from_start(const std::string& dest) const;

    // The subscriptions of `dest` matched now.
    std::vector<dds::rtps::GUID_t> readers_for(const std::string& dest) const;

    bool matches(const dds::rtps::GUID_t& reader) const;

    // True the first time it is asked about `dest`.
    bool first_message_to(const std::string& dest);

  private:
    const Discovery& discovery_;
    mutable std::mutex mutex_;
    std::uint64_t published_ = 0;
    // Each matched reader, with the number of messages published before it matched.
    std::map<dds::rtps::GUID_t, std::uint64_t> matched_;
    std::set<std::string> addressed_;
};

}  // namespace korvan
