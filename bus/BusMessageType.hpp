// Fast DDS type support for korvan::BusMessage over the hand-written encoding: writers hand it a
// wire::MessageView (no copy of the payload before Fast DDS's own buffer), readers take into a
// wire::Message whose buffers are reused from sample to sample.
#pragma once

#include <cstdint>

#include "FastDds.hpp"
#include "WireFormat.hpp"

namespace korvan {

class BusMessageType : public dds::SelfEncodedType {
  public:
    static constexpr const char* kTypeName = kMessageTypeName;

    BusMessageType();

    bool encode(const void* data, dds::rtps::SerializedPayload_t& payload) override;
    bool decode(const dds::rtps::SerializedPayload_t& payload, void* data) override;
    std::uint32_t encoded_size(const void* data) override;
    void* new_sample() override;
    void delete_sample(void* sample) override;
};

// What a participant's readers take: a message, only the size of one refused as too large, or
// word that what arrived does not decode.
struct ReceivedMessage : wire::Message {
    std::uint64_t refused_size = 0;
    bool undecodable = false;
};

// The type as a participant's readers use it: a sample larger than the limit is not decoded,
// so that it costs nothing beyond what Fast DDS itself spent to reassemble it.
class LimitedBusMessageType : public BusMessageType {
  public:
    explicit LimitedBusMessageType(std::uint64_t limit) : limit_(limit) {}

    bool decode(const dds::rtps::SerializedPayload_t& payload, void* data) override;
    void* new_sample() override;
    void delete_sample(void* sample) override;

  private:
    const std::uint64_t limit_;
};

// Makes the type's description known in this process, which Fast DDS's SQL filter needs.
void register_bus_message_type_object();

}  // namespace korvan
