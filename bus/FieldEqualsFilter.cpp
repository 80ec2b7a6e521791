/*
 * Turns a filter expression into one field and one literal, then tests serialized samples against
 * that pair. The factory passes the expression to parse_field_equals, which moves a Scanner over
 * the text from left to right, and keeps the result in a filter object. Fast DDS evaluates that
 * object per sample and returns it to the factory to be changed or deleted. The factory's
 * downcasts rely on it creating no other kind of filter.
 */
#include "FieldEqualsFilter.hpp"

#include <cctype>
#include <cstring>

#include "BusMessageType.hpp"

namespace korvan {
namespace {

using eprosima::fastdds::dds::IContentFilter;

class FieldEqualsFilter final : public IContentFilter {
  public:
    explicit FieldEqualsFilter(FieldEquals condition) : condition_(std::move(condition)) {}

    bool evaluate(const SerializedPayload& payload, const FilterSampleInfo&,
                  const GUID_t&) const override {
        // A payload that yields no value for the field is rejected, not let through.
        const auto value = wire::read_field(payload.data, payload.length, condition_.field);
        return value && *value == condition_.value;
    }

    // Changes the condition in place, so the pointer Fast DDS already holds stays valid.
    void set(FieldEquals condition) { condition_ = std::move(condition); }

  private:
    FieldEquals condition_;
};

// The views it returns point into the caller's text, which must outlive them.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skip_blanks() {
        // The cast matters: std::isspace is undefined for a negative char, which a non-ASCII byte
        // can be.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }

    // Gives an empty view when no name starts here; the field lookup then has to reject it.
    std::string_view identifier() {
        skip_blanks();
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
            ++at_;
        }
        return text_.substr(start, at_ - start);
    }

    bool symbol(char c) {
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // A quoted literal as the DDS filter grammar has it: no escapes, no quote inside.
    std::optional<std::string_view> quoted() {
        if (!symbol('\'')) {
            return std::nullopt;
        }
        // A doubled quote is no escape: 'a''b' yields a, and the leftover 'b' makes at_end fail.
        const std::size_t end = text_.find('\'', at_);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view value = text_.substr(at_, end - at_);
        at_ = end + 1;
        return value;
    }

    bool at_end() {
        skip_blanks();
        return at_ == text_.size();
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<FieldEquals> parse_field_equals(std::string_view expression) {
    Scanner scanner(expression);
    const auto field = wire::field_named(scanner.identifier());
    if (!field || !scanner.symbol('=')) {
        return std::nullopt;
    }
    const auto value = scanner.quoted();
    // Trailing text such as AND is refused, since ignoring it would widen the filter.
    if (!value || !scanner.at_end()) {
        return std::nullopt;
    }
    return FieldEquals{*field, std::string(*value)};
}

dds::ReturnCode FieldEqualsFilterFactory::create_content_filter(
    const char*, const char* type_name, const eprosima::fastdds::dds::TopicDataType*,
    const char* filter_expression, const ParameterSeq&, IContentFilter*& filter_instance) {
    if (type_name == nullptr || std::strcmp(type_name, BusMessageType::kTypeName) != 0) {
        return dds::kBadParameter;
    }
    if (filter_expression == nullptr) {
        // Only the parameters changed, and this filter takes none.
        return filter_instance != nullptr ? dds::kOk : dds::kBadParameter;
    }
    // Parsed before the instance is touched, so a bad expression leaves the old condition in
    // force.
    auto condition = parse_field_equals(filter_expression);
    if (!condition) {
        return dds::kBadParameter;
    }
    if (filter_instance != nullptr) {
        static_cast<FieldEqualsFilter*>(filter_instance)->set(std::move(*condition));
    } else {
        filter_instance = new FieldEqualsFilter(std::move(*condition));
    }
    return dds::kOk;
}

dds::ReturnCode FieldEqualsFilterFactory::delete_content_filter(const char*,
                                                                IContentFilter* filter_instance) {
    delete static_cast<FieldEqualsFilter*>(filter_instance);
    return dds::kOk;
}

}  // namespace korvan
