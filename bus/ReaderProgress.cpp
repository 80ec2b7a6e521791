#include "ReaderProgress.hpp"

#ifdef KORVAN_FASTDDS_3

namespace korvan {

std::optional<ReaderProgress> ReaderProgress::of(const dds::fdds::DataWriter&) {
    return std::nullopt;
}
std::uint64_t ReaderProgress::last_written() const {
    return 0;
}
std::vector<ReaderStanding> ReaderProgress::readers() const {
    return {};
}
bool ReaderProgress::has(const dds::rtps::GUID_t&, std::uint64_t) const {
    return false;
}
bool ReaderProgress::stop_sending_to(const dds::rtps::GUID_t&) {
    return false;
}
bool ReaderProgress::send_again_to(const ReaderData&) {
    return false;
}

}  // namespace korvan

#else

#include <mutex>

#include <fastdds/rtps/writer/ReaderProxy.h>
#include <fastdds/rtps/writer/StatefulWriter.h>

// Fast DDS 2.9.1 gives no way from a DataWriter to the RTPS writer behind it; its domain finds a
// local writer by GUID, a static function that libfastrtps exports although its header is not
// installed. Declared here exactly as the library defines it.
namespace eprosima::fastrtps::rtps {
class RTPSDomainImpl {
  public:
    static RTPSWriter* find_local_writer(const GUID_t& writer_guid);
};
}  // namespace eprosima::fastrtps::rtps

namespace korvan {

namespace rtps = eprosima::fastrtps::rtps;
using Lock = std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex>;

std::optional<ReaderProgress> ReaderProgress::of(const dds::fdds::DataWriter& writer) {
    auto* stateful =
        dynamic_cast<rtps::StatefulWriter*>(rtps::RTPSDomainImpl::find_local_writer(writer.guid()));
    if (stateful == nullptr) {
        return std::nullopt;
    }
    return ReaderProgress(*stateful);
}

std::uint64_t ReaderProgress::last_written() const {
    return writer_->next_sequence_number().to64long() - 1;
}

std::vector<ReaderStanding> ReaderProgress::readers() const {
    std::vector<ReaderStanding> standings;
    const Lock lock(writer_->getMutex());
    const std::uint64_t last = last_written();
    writer_->for_each_reader_proxy([&](const rtps::ReaderProxy* proxy) {
        const std::uint64_t acknowledged = proxy->changes_low_mark().to64long();
        standings.push_back({proxy->guid(), acknowledged, acknowledged < last});
    });
    return standings;
}

bool ReaderProgress::has(const rtps::GUID_t& reader, std::uint64_t sequence) const {
    const Lock lock(writer_->getMutex());
    bool has = false;
    writer_->for_each_reader_proxy([&](const rtps::ReaderProxy* proxy) {
        if (proxy->guid() == reader) {
            has = proxy->changes_low_mark().to64long() >= sequence;
        }
    });
    return has;
}

bool ReaderProgress::stop_sending_to(const rtps::GUID_t& reader) {
    return writer_->matched_reader_remove(reader);
}

bool ReaderProgress::send_again_to(const ReaderData& reader) {
    return writer_->matched_reader_add(reader);
}

}  // namespace korvan

#endif
