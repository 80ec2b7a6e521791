// A content filter for expressions of the form  FIELD = 'literal'  on a string member of
// korvan::BusMessage. It reads only that member from the serialized sample, so its cost does not
// grow with the payload, unlike Fast DDS's SQL filter, which decodes every sample in full.
// Every participant of this layer registers it; each subscriber evaluates it for itself, since
// Fast DDS 2.9 writers that filter for several subscribers lose fragmented messages (Qos.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "FastDds.hpp"
#include "WireFormat.hpp"

namespace korvan {

struct FieldEquals {
    wire::Field field;
    std::string value;
};

// nullopt for any expression this filter does not handle; those go to the SQL filter.
std::optional<FieldEquals> parse_field_equals(std::string_view expression);

class FieldEqualsFilterFactory : public eprosima::fastdds::dds::IContentFilterFactory {
  public:
    static constexpr const char* kClassName = "KORVAN_FIELD_EQUALS";

    dds::ReturnCode create_content_filter(
        const char* filter_class_name, const char* type_name,
        const eprosima::fastdds::dds::TopicDataType* data_type, const char* filter_expression,
        const ParameterSeq& filter_parameters,
        eprosima::fastdds::dds::IContentFilter*& filter_instance) override;

    dds::ReturnCode delete_content_filter(
        const char* filter_class_name,
        eprosima::fastdds::dds::IContentFilter* filter_instance) override;
};

}  // namespace korvan
