#include "ReassemblyGuard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "DatagramScreen.hpp"

namespace korvan::transports {
namespace {

using dds::rtps::ChainingTransportDescriptor;
using dds::rtps::EntityId_t;
using dds::rtps::GUID_t;
using dds::rtps::GuidPrefix_t;
using dds::rtps::Locator_t;
using dds::rtps::octet;
using dds::rtps::TransportDescriptorInterface;
using dds::rtps::TransportInterface;
using dds::rtps::TransportReceiverInterface;

class ReassemblyGuard : public dds::ReceivingLayer {
  public:
    ReassemblyGuard(const ChainingTransportDescriptor& descriptor, std::uint32_t limit,
                    std::shared_ptr<OversizeReports> reports,
                    std::shared_ptr<DroppedDatagrams> dropped, std::shared_ptr<DiscoveryGate> gate,
                    std::shared_ptr<SkipPace> skips, std::shared_ptr<ReceivingThreads> receiving)
        : ReceivingLayer(descriptor),
          limit_(limit),
          reports_(std::move(reports)),
          dropped_(std::move(dropped)),
          gate_(std::move(gate)),
          skips_(std::move(skips)),
          receiving_(std::move(receiving)) {}

    void receive(TransportReceiverInterface* next, const octet* buffer, std::uint32_t size,
                 const Locator_t& local, const Locator_t& remote) override {
        if (const char* fault = rtps::screen_datagram(buffer, size)) {
            dropped_->report(fault, remote);
            return;
        }
        // Before anything else reads an announcement, so that none held back is seen.
        buffer = gate_->screen(buffer, size, remote);
        if (buffer == nullptr) {
            return;
        }
        notice_announcement(buffer, size);
        // Nearly every datagram passes; looking before copying keeps that path free of copies.
        if (rtps::announces_oversized(buffer, size, limit_)) {
            // Each receiving thread calls in turn, so one copy per thread is enough.
            thread_local std::vector<std::uint8_t> copy;
            copy.assign(buffer, buffer + size);
            for (const auto& sample :
                 rtps::gap_oversized_fragments(copy.data(), copy.size(), limit_)) {
                reports_->report(sample);
            }
            buffer = copy.data();
        }
        const ReceivingThreads::Inside inside(*receiving_);
        next->OnDataReceived(skips_->pace(buffer, size), size, local, remote);
    }

  private:
    const std::uint32_t limit_;
    const std::shared_ptr<OversizeReports> reports_;
    const std::shared_ptr<DroppedDatagrams> dropped_;
    const std::shared_ptr<DiscoveryGate> gate_;
    const std::shared_ptr<SkipPace> skips_;
    const std::shared_ptr<ReceivingThreads> receiving_;
};

// Shared memory gets only the watch of its receiving threads: its datagrams come from local peers
// of the same user, and it is never rewritten (ReassemblyGuard.hpp). Its senders stay the
// transport's own. It opens a sender only when it finds none of its own among the participant's,
// and ChainingTransport hands it the participant's senders each wrapped in one of its own: it then
// opened another for every locator it was asked to reach, and Fast DDS sends each datagram
// through every sender it has.
class WatchedSharedMemory : public dds::ReceivingLayer {
  public:
    WatchedSharedMemory(const ChainingTransportDescriptor& descriptor,
                        std::shared_ptr<ReceivingThreads> receiving)
        : ReceivingLayer(descriptor), receiving_(std::move(receiving)) {}

    bool OpenOutputChannel(dds::rtps::SendResourceList& senders,
                           const Locator_t& locator) override {
        return low_level_transport_->OpenOutputChannel(senders, locator);
    }

    void receive(TransportReceiverInterface* next, const octet* buffer, std::uint32_t size,
                 const Locator_t& local, const Locator_t& remote) override {
        const ReceivingThreads::Inside inside(*receiving_);
        next->OnDataReceived(buffer, size, local, remote);
    }

  private:
    const std::shared_ptr<ReceivingThreads> receiving_;
};

// ChainingTransport takes its lower transport's descriptor in one of these; the guard itself is
// made by Guarded below, so this one never makes a transport.
struct LowerTransport : ChainingTransportDescriptor {
    using ChainingTransportDescriptor::ChainingTransportDescriptor;
    TransportInterface* create_transport() const override { return nullptr; }
};

// A descriptor of the same type as the one it guards, so that Fast DDS and Korvan, which look at
// a descriptor's type, see no difference.
template <typename Descriptor>
class Guarded : public Descriptor {
  public:
    Guarded(const Descriptor& guarded, std::uint32_t limit,
            std::shared_ptr<OversizeReports> reports, std::shared_ptr<DroppedDatagrams> dropped,
            std::shared_ptr<DiscoveryGate> gate, std::shared_ptr<SkipPace> skips,
            std::shared_ptr<ReceivingThreads> receiving)
        : Descriptor(guarded),
          limit_(limit),
          reports_(std::move(reports)),
          dropped_(std::move(dropped)),
          gate_(std::move(gate)),
          skips_(std::move(skips)),
          receiving_(std::move(receiving)) {}

    TransportInterface* create_transport() const override {
        const LowerTransport chain(
            std::make_shared<Descriptor>(static_cast<const Descriptor&>(*this)));
        return new ReassemblyGuard(chain, limit_, reports_, dropped_, gate_, skips_, receiving_);
    }

  private:
    const std::uint32_t limit_;
    const std::shared_ptr<OversizeReports> reports_;
    const std::shared_ptr<DroppedDatagrams> dropped_;
    const std::shared_ptr<DiscoveryGate> gate_;
    const std::shared_ptr<SkipPace> skips_;
    const std::shared_ptr<ReceivingThreads> receiving_;
};

template <typename Descriptor>
bool guard_if(std::shared_ptr<TransportDescriptorInterface>& descriptor, std::uint32_t limit,
              const std::shared_ptr<OversizeReports>& reports,
              const std::shared_ptr<DroppedDatagrams>& dropped,
              const std::shared_ptr<DiscoveryGate>& gate, const std::shared_ptr<SkipPace>& skips,
              const std::shared_ptr<ReceivingThreads>& receiving) {
    const auto typed = std::dynamic_pointer_cast<Descriptor>(descriptor);
    if (typed == nullptr) {
        return false;
    }
    // A new descriptor: the profile's own may be shared with Fast DDS's defaults.
    descriptor = std::make_shared<Guarded<Descriptor>>(*typed, limit, reports, dropped, gate, skips,
                                                       receiving);
    return true;
}

// A shared-memory descriptor still, so that Fast DDS and Korvan, which look at its type, see no
// difference.
class WatchedSharedMemoryDescriptor : public dds::rtps::SharedMemTransportDescriptor {
  public:
    WatchedSharedMemoryDescriptor(const SharedMemTransportDescriptor& watched,
                                  std::shared_ptr<ReceivingThreads> receiving)
        : SharedMemTransportDescriptor(watched), receiving_(std::move(receiving)) {}

    TransportInterface* create_transport() const override {
        const LowerTransport chain(std::make_shared<SharedMemTransportDescriptor>(
            static_cast<const SharedMemTransportDescriptor&>(*this)));
        return new WatchedSharedMemory(chain, receiving_);
    }

  private:
    const std::shared_ptr<ReceivingThreads> receiving_;
};

bool watch_if_shared_memory(std::shared_ptr<TransportDescriptorInterface>& descriptor,
                            const std::shared_ptr<ReceivingThreads>& receiving) {
    const auto shm = std::dynamic_pointer_cast<dds::rtps::SharedMemTransportDescriptor>(descriptor);
    if (shm == nullptr) {
        return false;
    }
    descriptor = std::make_shared<WatchedSharedMemoryDescriptor>(*shm, receiving);
    return true;
}

// The sender's address without its port: a flood from many ports of one host is one line.
std::string address_of(const Locator_t& sender) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (sender.kind == LOCATOR_KIND_UDPv4) {
        ::inet_ntop(AF_INET, sender.address + 12, text, sizeof text);
    } else if (sender.kind == LOCATOR_KIND_UDPv6) {
        ::inet_ntop(AF_INET6, sender.address, text, sizeof text);
    }
    return text;
}

}  // namespace

void DroppedDatagrams::connect(LineHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void DroppedDatagrams::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = nullptr;
}

void DroppedDatagrams::report(const char* fault, const Locator_t& sender) {
    const std::string line = "dropped a datagram from " + address_of(sender) + " unread: " + fault;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& shown : limiter_.admit(line, LineLimiter::Clock::now())) {
        if (handler_) {
            handler_(shown);
        }
    }
}

void OversizeReports::connect(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void OversizeReports::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = nullptr;
}

void OversizeReports::report(const rtps::OversizedSample& sample) {
    // A sample's fragments come thousands to a message, and again with each repair; the last few
    // samples told are enough to tell each once.
    constexpr std::size_t kRemembered = 16;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(sample.writer, sample.sequence);
    if (std::find(recent_.begin(), recent_.end(), key) != recent_.end()) {
        return;
    }
    if (recent_.size() < kRemembered) {
        recent_.push_back(key);
    } else {
        recent_[next_] = key;
        next_ = (next_ + 1) % kRemembered;
    }
    if (handler_) {
        GUID_t writer;
        std::memcpy(writer.guidPrefix.value, sample.writer.data(), GuidPrefix_t::size);
        std::memcpy(writer.entityId.value, sample.writer.data() + GuidPrefix_t::size,
                    EntityId_t::size);
        handler_(writer, sample.size);
    }
}

DiscoveryGate::DiscoveryGate(rtps::DiscoveryAdmission::Limits limits)
    : admission_(limits, std::chrono::steady_clock::now()) {}

const std::uint8_t* DiscoveryGate::screen(const std::uint8_t* message, std::size_t size,
                                          const Locator_t& remote) {
    // One line per window at most, however long the flood.
    constexpr std::chrono::seconds kLineWindow{10};
    const auto announcement = rtps::read_announcement(message, size);
    if (!announcement) {
        return message;
    }
    rtps::DiscoveryAdmission::Address source;
    std::memcpy(source.data(), remote.address, source.size());
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto verdict = admission_.screen(*announcement, source, now);
    if (verdict == rtps::DiscoveryAdmission::Verdict::on_probation && announcement->lease_at != 0 &&
        announcement->lease > admission_.limits().newcomer_lease) {
        thread_local std::vector<std::uint8_t> capped;
        capped.assign(message, message + size);
        rtps::cap_lease(capped.data(), *announcement, admission_.limits().newcomer_lease);
        return capped.data();
    }
    if (verdict != rtps::DiscoveryAdmission::Verdict::held) {
        return message;
    }
    ++held_since_line_;
    if (!line_ ||
        (last_line_ != std::chrono::steady_clock::time_point{} && now - last_line_ < kLineWindow)) {
        return nullptr;
    }
    const std::string state =
        " (" + std::to_string(admission_.admitted()) + " of at most " +
        std::to_string(admission_.limits().participants) + " remote participants admitted, " +
        std::to_string(admission_.candidates()) + " waiting to announce themselves again)";
    // Told with the lock held, so that disconnect waits for a line on its way out.
    if (last_line_ == std::chrono::steady_clock::time_point{}) {
        line_("holding back the announcements of participants not admitted" + state +
              ": one heard of for the first time is admitted at a bounded rate, one that "
              "announces itself again within the bounds");
    } else {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_line_);
        line_("held back " + std::to_string(held_since_line_) +
              " announcements of participants not admitted in the last " +
              std::to_string(seconds.count()) + " s" + state);
    }
    held_since_line_ = 0;
    last_line_ = now;
    return nullptr;
}

void DiscoveryGate::connect(const GuidPrefix_t& own, Line line) {
    rtps::DiscoveryAdmission::Prefix prefix;
    std::memcpy(prefix.data(), own.value, prefix.size());
    std::lock_guard<std::mutex> lock(mutex_);
    admission_.set_own(prefix);
    line_ = std::move(line);
}

void DiscoveryGate::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    line_ = nullptr;
}

SkipPace::SkipPace() : pace_(rtps::SequencePace::Limits{}, std::chrono::steady_clock::now()) {}

const std::uint8_t* SkipPace::pace(const std::uint8_t* message, std::size_t size) {
    std::vector<rtps::SequencePace::Rewrite> rewrites;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rewrites = pace_.pace(message, size, std::chrono::steady_clock::now());
    }
    if (rewrites.empty()) {
        return message;
    }
    thread_local std::vector<std::uint8_t> paced;
    paced.assign(message, message + size);
    rtps::SequencePace::apply(paced.data(), rewrites);
    return paced.data();
}

std::size_t bound_remote_participants(eprosima::fastdds::dds::DomainParticipantQos& qos) {
    // A fleet's domain holds some tens of participants; each remote one Fast DDS keeps costs a
    // few kilobytes and its share of the discovery traffic.
    constexpr std::size_t kDefaultRemoteParticipants = 256;
    auto& maximum = qos.allocation().participants.maximum;
    if (maximum == std::numeric_limits<std::size_t>::max()) {
        maximum = kDefaultRemoteParticipants + 1;
    }
    return maximum > 1 ? maximum - 1 : 0;
}

namespace {

// Each set of receiving threads has a serial number of its own, so that a thread's cached mark is
// never taken for one of another set made later at the same address.
std::atomic<std::uint64_t> next_serial{1};

}  // namespace

ReceivingThreads::ReceivingThreads() : serial_(next_serial++) {}

std::atomic<ReceivingThreads::Clock::rep>& ReceivingThreads::mark_of_this_thread() {
    // A receiving thread serves one transport of one participant all its life.
    thread_local std::uint64_t serial = 0;
    thread_local std::atomic<Clock::rep>* mark = nullptr;
    if (serial != serial_) {
        std::lock_guard<std::mutex> lock(mutex_);
        marks_.push_back(std::make_unique<std::atomic<Clock::rep>>(0));
        mark = marks_.back().get();
        serial = serial_;
    }
    return *mark;
}

ReceivingThreads::Inside::Inside(ReceivingThreads& threads) : mark_(threads.mark_of_this_thread()) {
    mark_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

ReceivingThreads::Inside::~Inside() {
    mark_.store(0, std::memory_order_relaxed);
}

ReceivingThreads::Clock::duration ReceivingThreads::longest_inside(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::duration longest{0};
    for (const auto& mark : marks_) {
        const Clock::rep since = mark->load(std::memory_order_relaxed);
        if (since != 0) {
            longest = std::max(longest, now - Clock::time_point(Clock::duration(since)));
        }
    }
    return longest;
}

void guard_reassembly(dds::fdds::DomainParticipantQos& qos, std::uint32_t limit,
                      std::shared_ptr<OversizeReports> reports,
                      std::shared_ptr<DroppedDatagrams> dropped,
                      std::shared_ptr<DiscoveryGate> gate,
                      std::shared_ptr<ReceivingThreads> receiving) {
    using dds::rtps::UDPv4TransportDescriptor;
    using dds::rtps::UDPv6TransportDescriptor;
    // One pace for all of the participant's transports: what its readers walk is one budget.
    const auto skips = std::make_shared<SkipPace>();
    for (auto& descriptor : qos.transport().user_transports) {
        guard_if<UDPv4TransportDescriptor>(descriptor, limit, reports, dropped, gate, skips,
                                           receiving) ||
            guard_if<UDPv6TransportDescriptor>(descriptor, limit, reports, dropped, gate, skips,
                                               receiving) ||
            watch_if_shared_memory(descriptor, receiving);
    }
}

}  // namespace korvan::transports
