// Fast DDS 2.9 reserves a fragmented sample's whole announced size when the first of its
// fragments arrives, before any reader can look at it, so a peer that announces a gigabyte costs
// a gigabyte. The guard sits between a transport and Fast DDS's receiver: each fragment of a sample
// announced larger than the limit becomes, in the datagram, a GAP for that sample. The reader then
// acknowledges the sample as irrelevant instead of assembling it, the writer stops repairing it,
// and what the writer sends next flows on.
//
// Messages that DDS Security protects, encrypted or signed, are left as they are (their peers are
// authenticated), and the size check after reassembly is what remains for them.
//
// Before that, every datagram is screened (DatagramScreen.hpp), and one that Fast DDS must not
// read is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FastDds.hpp"
#include "LineLimiter.hpp"
#include "OversizedFragments.hpp"

namespace korvan::transports {

// Where the guards of a participant's transports say what they dropped. Each sample is told once,
// however many of its fragments arrive; the transports outlive the participant's own object, so it
// connects and disconnects here.
class OversizeReports {
  public:
    using Handler = std::function<void(const dds::rtps::GUID_t& writer, std::uint64_t size)>;

    void connect(Handler handler);
    void disconnect();
    void report(const rtps::OversizedSample& sample);

  private:
    std::mutex mutex_;
    Handler handler_;
    std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> recent_;
    std::size_t next_ = 0;
};

// Where the guards of a participant's transports say which datagrams they dropped unread: a line
// for each kind of fault and sending address, its repeats counted (LineLimiter), so that a host
// that sends nothing else costs a line or two per window.
class DroppedDatagrams {
  public:
    using LineHandler = std::function<void(const std::string& line)>;

    void connect(LineHandler handler);
    void disconnect();
    void report(const char* fault, const dds::rtps::Locator_t& sender);

  private:
    std::mutex mutex_;
    LineHandler handler_;
    LineLimiter limiter_;
};

// Puts a guard over each UDP transport the participant is given. Shared memory, an operator's
// opt-in that only local peers of the same user reach, is not guarded: Fast DDS 2.9.1's
// shared-memory transport under a chaining layer lost fragmented messages between SQL-filtered
// subscriptions on two busy cores (tests/reliability/bus), where without it they all arrived.
// Nor are Fast DDS's built-in transports, used only when a profile asks for them beside its own.
void guard_reassembly(dds::fdds::DomainParticipantQos& qos, std::uint32_t limit,
                      std::shared_ptr<OversizeReports> reports,
                      std::shared_ptr<DroppedDatagrams> dropped);

}  // namespace korvan::transports
