// rawdds-perf: the bus benchmarks (see Exchanges.hpp) written directly on Fast DDS, as a user
// would without Korvan, and with what makes the comparison like for like: the same wire type and
// type support, the same QoS and transports (korvan::qos), the same filter classes.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "BusMessageType.hpp"
#include "Exchanges.hpp"
#include "FieldEqualsFilter.hpp"
#include "Qos.hpp"
#include "WireFormat.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

class RawPeer : public bench::Peer,
                private fdds::DataReaderListener,
                private fdds::DataWriterListener {
  public:
    RawPeer(const bench::PeerSettings& settings, bench::Receiver receiver)
        : name_(settings.name), receiver_(std::move(receiver)) {
        korvan::register_bus_message_type_object();
        auto& factory = *fdds::DomainParticipantFactory::get_instance();
        participant_ =
            factory.create_participant(static_cast<fdds::DomainId_t>(settings.domain),
                                       korvan::qos::participant_qos(factory, 0, settings.name));
        if (participant_ == nullptr ||
            participant_->register_content_filter_factory(
                korvan::FieldEqualsFilterFactory::kClassName, &filter_factory_) !=
                ReturnCode_t::RETCODE_OK ||
            type_.register_type(participant_) != ReturnCode_t::RETCODE_OK) {
            throw std::runtime_error("cannot set up the participant");
        }
        fdds::Topic* topic =
            participant_->create_topic(settings.topic, korvan::BusMessageType::kTypeName,
                                       participant_->get_default_topic_qos());
        fdds::ContentFilteredTopic* filtered = participant_->create_contentfilteredtopic(
            settings.topic + "/filtered", topic, settings.filter, settings.params,
            korvan::parse_field_equals(settings.filter)
                ? korvan::FieldEqualsFilterFactory::kClassName
                : fdds::sqlfilter_name);
        fdds::Publisher* publisher = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        fdds::Subscriber* subscriber =
            participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        if (topic == nullptr || filtered == nullptr || publisher == nullptr ||
            subscriber == nullptr) {
            throw std::runtime_error("cannot create the topic, its filter or the endpoints");
        }
        writer_ = publisher->create_datawriter(topic, korvan::qos::writer_qos(*publisher), this,
                                               fdds::StatusMask::publication_matched());
        reader_ = subscriber->create_datareader(filtered, korvan::qos::reader_qos(*subscriber),
                                                this, fdds::StatusMask::data_available());
        if (writer_ == nullptr || reader_ == nullptr) {
            throw std::runtime_error("cannot create the writer or the reader");
        }
    }

    ~RawPeer() override {
        participant_->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }

    void send(const std::string& dest, const std::string& type, const std::uint8_t* data,
              std::size_t size) override {
        korvan::wire::MessageView message{name_, dest, type, {}, {}, data, size};
        // Fast DDS 2.9 can time out a write under a burst before max_blocking_time; offer again.
        ReturnCode_t result;
        while ((result = writer_->write(&message, fdds::HANDLE_NIL)) ==
               ReturnCode_t::RETCODE_TIMEOUT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (result != ReturnCode_t::RETCODE_OK) {
            throw std::runtime_error("write failed");
        }
    }

    bool wait_for_partner(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (remote_readers_ == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&message_, &info) == ReturnCode_t::RETCODE_OK) {
            if (info.valid_data) {
                receiver_(
                    {message_.source, message_.type, message_.data.data(), message_.data.size()});
            }
        }
    }

    void on_publication_matched(fdds::DataWriter*,
                                const fdds::PublicationMatchedStatus& status) override {
        const auto reader = eprosima::fastrtps::rtps::iHandle2GUID(status.last_subscription_handle);
        if (reader.guidPrefix != participant_->guid().guidPrefix) {
            remote_readers_ += status.current_count_change;
        }
    }

    const std::string name_;
    bench::Receiver receiver_;
    fdds::TypeSupport type_{new korvan::BusMessageType()};
    korvan::FieldEqualsFilterFactory filter_factory_;
    fdds::DomainParticipant* participant_ = nullptr;
    fdds::DataWriter* writer_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
    std::atomic<int> remote_readers_{0};
    korvan::wire::Message message_;
};

}  // namespace

int main(int argc, char** argv) {
    return bench::run_bus_benchmark(
        argc, argv, "fastdds", [](const bench::PeerSettings& settings, bench::Receiver receiver) {
            return std::make_unique<RawPeer>(settings, std::move(receiver));
        });
}
