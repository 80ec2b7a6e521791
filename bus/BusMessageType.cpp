#include "BusMessageType.hpp"

#include <mutex>

#include "WireFormat.hpp"

namespace korvan {

using dds::rtps::SerializedPayload_t;

// Announced to every peer as the type's largest serialized sample, so it must be the true one,
// the largest a message may be; nothing is preallocated from it (Qos.cpp).
BusMessageType::BusMessageType()
    : SelfEncodedType(kTypeName, static_cast<std::uint32_t>(wire::kMaxEncodedSize)) {}

bool BusMessageType::encode(const void* data, SerializedPayload_t& payload) {
    const auto& message = *static_cast<const wire::MessageView*>(data);
    const std::size_t size = wire::encoded_size(message);
    if (size > payload.max_size) {
        return false;
    }
    wire::encode(message, payload.data);
    payload.length = static_cast<uint32_t>(size);
    payload.encapsulation = CDR_LE;
    return true;
}

bool BusMessageType::decode(const SerializedPayload_t& payload, void* data) {
    return wire::decode(payload.data, payload.length, *static_cast<wire::Message*>(data));
}

std::uint32_t BusMessageType::encoded_size(const void* data) {
    return static_cast<uint32_t>(wire::encoded_size(*static_cast<const wire::MessageView*>(data)));
}

void* BusMessageType::new_sample() {
    return new wire::Message();
}

void BusMessageType::delete_sample(void* sample) {
    delete static_cast<wire::Message*>(sample);
}

bool LimitedBusMessageType::decode(const SerializedPayload_t& payload, void* data) {
    auto& received = *static_cast<ReceivedMessage*>(data);
    if (payload.length > limit_) {
        received.refused_size = payload.length;
        received.undecodable = false;
        return true;
    }
    received.refused_size = 0;
    // Fast DDS 2.9 hands a loaned sample on as valid whatever this returns, so the sample itself
    // says that it did not decode.
    received.undecodable = !wire::decode(payload.data, payload.length, received);
    return true;
}

void* LimitedBusMessageType::new_sample() {
    return new ReceivedMessage();
}

void LimitedBusMessageType::delete_sample(void* sample) {
    delete static_cast<ReceivedMessage*>(sample);
}

void register_bus_message_type_object() {
    static std::once_flag once;
    std::call_once(once, [] { dds::register_bus_message_description(); });
}

}  // namespace korvan
