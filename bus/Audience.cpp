/*
 * Keeps, for one writer, the matched readers and how many messages had been published when each
 * matched. The matched and publishing calls update that record; the queries filter it through
 * Discovery, which tells whether a reader belongs to a destination. One mutex guards all of it and
 * stays held during the calls to Discovery.
 */
#include "Audience.hpp"

namespace korvan {

void Audience::matched(const dds::rtps::GUID_t& reader, int change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (change > 0) {
        // A repeated match keeps the first count, since emplace does not overwrite. A reader that
        // left and matches again gets the current count, so it may now be late.
        matched_.emplace(reader, published_);
    } else if (change < 0) {
        matched_.erase(reader);
    }
}

void Audience::publishing() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++published_;
}

bool Audience::reaches(const std::string& dest) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [reader, published_before] : matched_) {
        if (discovery_.is_for(reader, dest)) {
            return true;
        }
    }
    return false;
}

bool Audience::reached_from_start(const std::string& dest) const {
    // Takes no lock here: readers_from_start locks the same non-recursive mutex.
    return !readers_from_start(dest).empty();
}

std::vector<dds::rtps::GUID_t> Audience::readers_from_start(const std::string& dest) const {
    std::vector<dds::rtps::GUID_t> readers;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [reader, published_before] : matched_) {
        if (published_before == 0 && discovery_.is_for(reader, dest)) {
            readers.push_back(reader);
        }
    }
    return readers;
}

std::vector<dds::rtps::GUID_t> Audience::readers_for(const std::string& dest) const {
    std::vector<dds::rtps::GUID_t> readers;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [reader, published_before] : matched_) {
        if (discovery_.is_for(reader, dest)) {
            readers.push_back(reader);
        }
    }
    return readers;
}

bool Audience::matches(const dds::rtps::GUID_t& reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matched_.count(reader) > 0;
}

bool Audience::first_message_to(const std::string& dest) {
    std::lock_guard<std::mutex> lock(mutex_);
    return addressed_.insert(dest).second;
}

}  // namespace korvan
