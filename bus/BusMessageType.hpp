// Fast DDS type support for korvan::BusMessage over the hand-written encoding: writers hand it a
// wire::MessageView (no copy of the payload before Fast DDS's own buffer), readers take into a
// wire::Message whose buffers are reused from sample to sample.
#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>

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

// Makes the type's description known in this process, which Fast DDS's SQL filter needs.
void register_bus_message_type_object();

}  // namespace korvan
