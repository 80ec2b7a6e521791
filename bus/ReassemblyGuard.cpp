#include "ReassemblyGuard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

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
                    std::shared_ptr<DroppedDatagrams> dropped)
        : ReceivingLayer(descriptor),
          limit_(limit),
          reports_(std::move(reports)),
          dropped_(std::move(dropped)) {}

    void receive(TransportReceiverInterface* next, const octet* buffer, std::uint32_t size,
                 const Locator_t& local, const Locator_t& remote) override {
        if (const char* fault = rtps::screen_datagram(buffer, size)) {
            dropped_->report(fault, remote);
            return;
        }
        notice_announcement(buffer, size);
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
    const std::shared_ptr<DroppedDatagrams> dropped_;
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
            std::shared_ptr<OversizeReports> reports, std::shared_ptr<DroppedDatagrams> dropped)
        : Descriptor(guarded),
          limit_(limit),
          reports_(std::move(reports)),
          dropped_(std::move(dropped)) {}

    TransportInterface* create_transport() const override {
        const LowerTransport chain(
            std::make_shared<Descriptor>(static_cast<const Descriptor&>(*this)));
        return new ReassemblyGuard(chain, limit_, reports_, dropped_);
    }

  private:
    const std::uint32_t limit_;
    const std::shared_ptr<OversizeReports> reports_;
    const std::shared_ptr<DroppedDatagrams> dropped_;
};

template <typename Descriptor>
bool guard_if(std::shared_ptr<TransportDescriptorInterface>& descriptor, std::uint32_t limit,
              const std::shared_ptr<OversizeReports>& reports,
              const std::shared_ptr<DroppedDatagrams>& dropped) {
    const auto typed = std::dynamic_pointer_cast<Descriptor>(descriptor);
    if (typed == nullptr) {
        return false;
    }
    // A new descriptor: the profile's own may be shared with Fast DDS's defaults.
    descriptor = std::make_shared<Guarded<Descriptor>>(*typed, limit, reports, dropped);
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

void guard_reassembly(dds::fdds::DomainParticipantQos& qos, std::uint32_t limit,
                      std::shared_ptr<OversizeReports> reports,
                      std::shared_ptr<DroppedDatagrams> dropped) {
    using dds::rtps::UDPv4TransportDescriptor;
    using dds::rtps::UDPv6TransportDescriptor;
    for (auto& descriptor : qos.transport().user_transports) {
        guard_if<UDPv4TransportDescriptor>(descriptor, limit, reports, dropped) ||
            guard_if<UDPv6TransportDescriptor>(descriptor, limit, reports, dropped);
    }
}

}  // namespace korvan::transports
