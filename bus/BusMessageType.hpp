// Fast DDS type support for korvan::BusMessage over the hand-written encoding: writers hand it a
// wire::MessageView (no copy of the payload before Fast DDS's own buffer), readers take into a
// wire::Message whose buffers are reused from sample to sample.
#pragma once

#include <cstdint>

#include <fastdds/dds/topic/TopicDataType.hpp>

#include "WireFormat.hpp"

namespace korvan {

class BusMessageType : public eprosima::fastdds::dds::TopicDataType {
  public:
    static constexpr const char* kTypeName = "korvan::BusMessage";

    BusMessageType();

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,
                bool force_md5) override;
};

// What a participant's readers take: a message, or only the size of one refused as too large.
struct ReceivedMessage : wire::Message {
    std::uint64_t refused_size = 0;
};

// The type as a participant's readers use it: a sample larger than the limit is not decoded,
// so that it costs nothing beyond what Fast DDS itself spent to reassemble it.
class LimitedBusMessageType : public BusMessageType {
  public:
    explicit LimitedBusMessageType(std::uint64_t limit) : limit_(limit) {}

    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    void* createData() override;
    void deleteData(void* data) override;

  private:
    const std::uint64_t limit_;
};

// Makes the type's description known in this process, which Fast DDS's SQL filter needs.
void register_bus_message_type_object();

}  // namespace korvan
