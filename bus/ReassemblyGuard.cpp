#include "ReassemblyGuard.hpp"

#include <algorithm>
#include <cstring>

#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv6TransportDescriptor.h>

namespace korvan::transports {
namespace {

using eprosima::fastdds::rtps::ChainingTransport;
using eprosima::fastdds::rtps::ChainingTransportDescriptor;
using eprosima::fastdds::rtps::TransportDescriptorInterface;
using eprosima::fastdds::rtps::TransportInterface;
using eprosima::fastdds::rtps::TransportReceiverInterface;
using eprosima::fastrtps::rtps::EntityId_t;
using eprosima::fastrtps::rtps::GUID_t;
using eprosima::fastrtps::rtps::GuidPrefix_t;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::rtps::octet;

class ReassemblyGuard : public ChainingTransport {
  public:
    ReassemblyGuard(const ChainingTransportDescriptor& descriptor, std::uint32_t limit,
                    std::shared_ptr<OversizeReports> reports)
        : ChainingTransport(descriptor), limit_(limit), reports_(std::move(reports)) {}

    TransportDescriptorInterface* get_configuration() override {
        return low_level_transport_->get_configuration();
    }

    bool configureInitialPeerLocator(Locator_t& locator,
                                     const eprosima::fastrtps::rtps::PortParameters& ports,
                                     std::uint32_t domain,
                                     eprosima::fastrtps::rtps::LocatorList_t& list) const override {
        return low_level_transport_->configureInitialPeerLocator(locator, ports, domain, list);
    }

    bool send(eprosima::fastrtps::rtps::SenderResource* low_sender, const octet* buffer,
              std::uint32_t size, eprosima::fastrtps::rtps::LocatorsIterator* begin,
              eprosima::fastrtps::rtps::LocatorsIterator* end,
              const std::chrono::steady_clock::time_point& timeout) override {
        return low_sender->send(buffer, size, begin, end, timeout);
    }

    void receive(TransportReceiverInterface* next, const octet* buffer, std::uint32_t size,
                 const Locator_t& local, const Locator_t& remote) override {
        // Nearly every datagram passes; looking before copying keeps that path free of copies.
        if (!rtps::announces_oversized(buffer, size, limit_)) {
            next->OnDataReceived(buffer, size, local, remote);
            return;
        }
        // Each receiving thread calls in turn, so one copy per thread is enough.
        thread_local std::vector<std::uint8_t> copy;
        copy.assign(buffer, buffer + size);
        for (const auto& sample : rtps::gap_oversized_fragments(copy.data(), copy.size(), limit_)) {
            reports_->report(sample);
        }
        next->OnDataReceived(copy.data(), size, local, remote);
    }

  private:
    const std::uint32_t limit_;
    const std::shared_ptr<OversizeReports> reports_;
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
            std::shared_ptr<OversizeReports> reports)
        : Descriptor(guarded), limit_(limit), reports_(std::move(reports)) {}

    TransportInterface* create_transport() const override {
        const LowerTransport chain(
            std::make_shared<Descriptor>(static_cast<const Descriptor&>(*this)));
        return new ReassemblyGuard(chain, limit_, reports_);
    }

  private:
    const std::uint32_t limit_;
    const std::shared_ptr<OversizeReports> reports_;
};

template <typename Descriptor>
bool guard_if(std::shared_ptr<TransportDescriptorInterface>& descriptor, std::uint32_t limit,
              const std::shared_ptr<OversizeReports>& reports) {
    const auto typed = std::dynamic_pointer_cast<Descriptor>(descriptor);
    if (typed == nullptr) {
        return false;
    }
    // A new descriptor: the profile's own may be shared with Fast DDS's defaults.
    descriptor = std::make_shared<Guarded<Descriptor>>(*typed, limit, reports);
    return true;
}

}  // namespace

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

void guard_reassembly(eprosima::fastdds::dds::DomainParticipantQos& qos, std::uint32_t limit,
                      std::shared_ptr<OversizeReports> reports) {
    using eprosima::fastdds::rtps::UDPv4TransportDescriptor;
    using eprosima::fastdds::rtps::UDPv6TransportDescriptor;
    for (auto& descriptor : qos.transport().user_transports) {
        guard_if<UDPv4TransportDescriptor>(descriptor, limit, reports) ||
            guard_if<UDPv6TransportDescriptor>(descriptor, limit, reports);
    }
}

}  // namespace korvan::transports
