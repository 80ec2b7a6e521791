#include "Subscription.hpp"

#include <fastdds/dds/subscriber/SampleInfo.hpp>

namespace korvan {

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

void Subscription::on_data_available(fdds::DataReader* reader) {
    fdds::SampleInfo info;
    last_sample_ = std::chrono::steady_clock::now().time_since_epoch().count();
    while (reader->take_next_sample(&message_, &info) == ReturnCode_t::RETCODE_OK) {
        if (info.valid_data && vouched(info)) {
            deliver();
        }
    }
}

bool Subscription::vouched(const fdds::SampleInfo& info) {
    std::string report;
    if (binding_ == nullptr ||
        binding_->vouches(eprosima::fastrtps::rtps::iHandle2GUID(info.publication_handle),
                          message_.source, topic_, report)) {
        return true;
    }
    if (!report.empty()) {
        delivery_.log(report);
    }
    return false;
}

void Subscription::deliver() {
    // The texts move into the handler; the next take refills them.
    delivery_.run([this] {
        handler_(std::move(message_.source), std::move(message_.dest), std::move(message_.type),
                 std::move(message_.extra1), std::move(message_.extra2), message_.data);
    });
}

}  // namespace korvan
