// What doctor learns of multicast, which Fast DDS's discovery finds peers through unless a profile
// names them: whether this host can send a datagram to a group and hear it back, and which
// participants' announcements reach it on a domain's discovery group.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace cli {

// The group Fast DDS announces participants on, and the port of `domain` it uses (7400 + 250 per
// domain with the standard port mapping).
constexpr const char* kDiscoveryGroup = "239.255.0.1";
std::uint16_t discovery_port(std::uint32_t domain);

// Sends one datagram to the discovery group on a port of its own, with a time-to-live of 0 so
// that it never leaves this host, and waits up to `patience` for it to come back. Empty when it
// did; else why not ("no interface takes multicast: joining 239.255.0.1 failed: No such device").
std::string local_multicast_fault(std::chrono::milliseconds patience);

// Listens on the discovery group and port of a domain beside the participants of this host (the
// socket shares the port, as Fast DDS's do) and keeps the GUID prefix of each RTPS datagram heard,
// in the text form BusGraph's GUIDs begin with ("01.0f.3a.1c.81.4b.00.00.01.00.00.00").
class AnnouncementListener {
  public:
    explicit AnnouncementListener(std::uint32_t domain);
    ~AnnouncementListener();

    AnnouncementListener(const AnnouncementListener&) = delete;
    AnnouncementListener& operator=(const AnnouncementListener&) = delete;

    // Empty when it listens; else why it cannot.
    const std::string& fault() const { return fault_; }

    // Reads what has arrived, without waiting.
    void take();
    const std::set<std::string>& heard() const { return heard_; }

  private:
    int socket_ = -1;
    std::string fault_;
    std::set<std::string> heard_;
};

}  // namespace cli
