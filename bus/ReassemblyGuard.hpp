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
// read is dropped; then the participant announcements that the participant's DiscoveryGate does
// not admit are held back, before Fast DDS remembers a participant for each.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DiscoveryAdmission.hpp"
#include "FastDds.hpp"
#include "LineLimiter.hpp"
#include "OversizedFragments.hpp"
#include "SequencePace.hpp"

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

// The admission of participant announcements (DiscoveryAdmission.hpp), shared by the guards of a
// participant's transports, whose receiving threads call in at once. What it held back is told in
// one line per window.
class DiscoveryGate {
  public:
    using Line = std::function<void(const std::string& line)>;

    explicit DiscoveryGate(rtps::DiscoveryAdmission::Limits limits);

    // What Fast DDS may read of the datagram that `remote` sent: the datagram itself, a copy
    // whose lease is capped (valid until this thread's next call), or nothing.
    const std::uint8_t* screen(const std::uint8_t* message, std::size_t size,
                               const dds::rtps::Locator_t& remote);

    // Once the participant exists: its own prefix, and where the lines go.
    void connect(const dds::rtps::GuidPrefix_t& own, Line line);
    void disconnect();

  private:
    std::mutex mutex_;
    rtps::DiscoveryAdmission admission_;
    Line line_;
    std::uint64_t held_since_line_ = 0;
    std::chrono::steady_clock::time_point last_line_{};
};

// The pace at which the writers a participant hears may make its readers skip sequence numbers
// (SequencePace.hpp), shared by the guards of its transports, whose receiving threads call in at
// once.
class SkipPace {
  public:
    SkipPace();

    // What Fast DDS may read of the datagram: the datagram itself, or a copy whose heartbeats and
    // gaps ask for less (valid until this thread's next call).
    const std::uint8_t* pace(const std::uint8_t* message, std::size_t size);

  private:
    std::mutex mutex_;
    rtps::SequencePace pace_;
};

// How long each of a participant's receiving threads (of its UDP and shared-memory transports)
// has been inside Fast DDS with one datagram, for the watchdog (Korvan::health): one that is
// there for seconds is wedged (waiting, say, for a lock another thread keeps), while one that
// waits for datagrams is not. Each thread marks its own way in and out, without a lock.
class ReceivingThreads {
  public:
    using Clock = std::chrono::steady_clock;

    ReceivingThreads();

    // On a receiving thread, while it hands one datagram to Fast DDS.
    class Inside {
      public:
        explicit Inside(ReceivingThreads& threads);
        ~Inside();

        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

      private:
        std::atomic<Clock::rep>& mark_;
    };

    // The longest that one of them has been inside at `now`; zero when none is.
    Clock::duration longest_inside(Clock::time_point now) const;

  private:
    std::atomic<Clock::rep>& mark_of_this_thread();

    const std::uint64_t serial_;
    mutable std::mutex mutex_;
    // One for each thread that has received, each kept until the participant is gone.
    std::vector<std::unique_ptr<std::atomic<Clock::rep>>> marks_;
};

// The remote participants one participant admits, from the maximum of its participant
// allocation (which counts the participant itself); a profile that sets none gets Korvan's
// default, which this sets for Fast DDS too.
std::size_t bound_remote_participants(eprosima::fastdds::dds::DomainParticipantQos& qos);

// Puts a guard over each UDP transport the participant is given. Shared memory, an operator's
// opt-in that only local peers of the same user reach, is not guarded, only watched: its
// receiving threads mark their way in and out in `receiving` as the guards' do. Nor are Fast
// DDS's built-in transports, used only when a profile asks for them beside its own.
void guard_reassembly(dds::fdds::DomainParticipantQos& qos, std::uint32_t limit,
                      std::shared_ptr<OversizeReports> reports,
                      std::shared_ptr<DroppedDatagrams> dropped,
                      std::shared_ptr<DiscoveryGate> gate,
                      std::shared_ptr<ReceivingThreads> receiving);

}  // namespace korvan::transports
