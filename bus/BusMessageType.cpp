#include "BusMessageType.hpp"

#include <mutex>

#include "BusMessageTypeObject.h"
#include "WireFormat.hpp"

namespace korvan {

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

BusMessageType::BusMessageType() {
    setName(kTypeName);
    // Announced to every peer as the type's largest serialized sample, so it must be the true
    // one, the largest a message may be; nothing is preallocated from it (Qos.cpp).
    m_typeSize = static_cast<uint32_t>(wire::kMaxEncodedSize);
    m_isGetKeyDefined = false;
    // Cyclone DDS 0.10 rejects the type information Fast DDS 2.9 announces and then matches
    // nothing; leaving it out keeps the bus open to other implementations.
    auto_fill_type_information(false);
    auto_fill_type_object(false);
}

bool BusMessageType::serialize(void* data, SerializedPayload_t* payload) {
    const auto& message = *static_cast<const wire::MessageView*>(data);
    const std::size_t size = wire::encoded_size(message);
    if (size > payload->max_size) {
        return false;
    }
    wire::encode(message, payload->data);
    payload->length = static_cast<uint32_t>(size);
    payload->encapsulation = CDR_LE;
    return true;
}

bool BusMessageType::deserialize(SerializedPayload_t* payload, void* data) {
    return wire::decode(payload->data, payload->length, *static_cast<wire::Message*>(data));
}

std::function<uint32_t()> BusMessageType::getSerializedSizeProvider(void* data) {
    return [data]() {
        return static_cast<uint32_t>(
            wire::encoded_size(*static_cast<const wire::MessageView*>(data)));
    };
}

void* BusMessageType::createData() {
    return new wire::Message();
}

void BusMessageType::deleteData(void* data) {
    delete static_cast<wire::Message*>(data);
}

bool BusMessageType::getKey(void*, InstanceHandle_t*, bool) {
    return false;
}

bool LimitedBusMessageType::deserialize(SerializedPayload_t* payload, void* data) {
    auto& received = *static_cast<ReceivedMessage*>(data);
    if (payload->length > limit_) {
        received.refused_size = payload->length;
        return true;
    }
    received.refused_size = 0;
    return wire::decode(payload->data, payload->length, received);
}

void* LimitedBusMessageType::createData() {
    return new ReceivedMessage();
}

void LimitedBusMessageType::deleteData(void* data) {
    delete static_cast<ReceivedMessage*>(data);
}

void register_bus_message_type_object() {
    static std::once_flag once;
    std::call_once(once, [] { ::registerBusMessageTypes(); });
}

}  // namespace korvan
