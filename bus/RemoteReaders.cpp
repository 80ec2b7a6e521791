#include "RemoteReaders.hpp"

#include <algorithm>

namespace korvan {

namespace fdds = dds::fdds;

bool reads_this_bus(const std::vector<fdds::DataRepresentationId_t>& accepted) {
    return accepted.empty() || std::find(accepted.begin(), accepted.end(),
                                         fdds::XCDR_DATA_REPRESENTATION) != accepted.end();
}

std::string representations_text(const std::vector<fdds::DataRepresentationId_t>& accepted) {
    if (accepted.empty()) {
        return "XCDR1";
    }
    std::string text;
    for (const auto representation : accepted) {
        if (!text.empty()) {
            text += " or ";
        }
        switch (representation) {
            case fdds::XCDR_DATA_REPRESENTATION:
                text += "XCDR1";
                break;
            case fdds::XCDR2_DATA_REPRESENTATION:
                text += "XCDR2";
                break;
            case fdds::XML_DATA_REPRESENTATION:
                text += "XML";
                break;
            default:
                text += "representation " + std::to_string(representation);
        }
    }
    return text;
}

void RemoteReaders::changed(const dds::EndpointSeen& seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen.status == dds::Seen::removed || seen.status == dds::Seen::dropped) {
        readers_.erase(seen.guid);
        return;
    }
    if (seen.status == dds::Seen::ignored) {
        return;
    }
    std::string asked = representations_text(seen.representations);
    for (std::size_t i = 0; i < seen.locators.size(); ++i) {
        asked += (i == 0 ? " at " : ", ") + seen.locators[i];
    }
    Reader reader{reads_this_bus(seen.representations), asked, std::nullopt};
    if (seen.reader_data != nullptr) {
        reader.data.emplace(*seen.reader_data);
    }
    readers_.insert_or_assign(seen.guid, std::move(reader));
}

std::optional<ReaderData> RemoteReaders::find(const dds::rtps::GUID_t& reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readers_.find(reader);
    if (found == readers_.end()) {
        return std::nullopt;
    }
    return found->second.data;
}

bool RemoteReaders::unreadable(const dds::rtps::GUID_t& reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readers_.find(reader);
    return found != readers_.end() && !found->second.readable;
}

std::string RemoteReaders::asked_for(const dds::rtps::GUID_t& reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readers_.find(reader);
    return found == readers_.end() ? std::string("a reader discovery no longer knows")
                                   : found->second.asked_for;
}

}  // namespace korvan
