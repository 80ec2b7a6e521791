// rawdds-perf: the bus benchmarks (see Exchanges.hpp) written directly on Fast DDS, as a user
// would without Korvan, and with what makes the comparison like for like: the same wire type and
// type support, the same QoS and transports (korvan::qos), the same filter classes.
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BusMessageType.hpp"
#include "Exchanges.hpp"
#include "FastDds.hpp"
#include "FieldEqualsFilter.hpp"
#include "Qos.hpp"
#include "WireFormat.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;
namespace dds = korvan::dds;
using Duration_t = dds::Duration;

// RAWDDS_RESPONSE_DELAYS_US="HEARTBEAT,NACK,INITIAL" replaces Korvan's reader heartbeat response
// delay, writer NACK response delay and reader initial ACKNACK delay (microseconds; a blank keeps
// Korvan's), so settings can be tried without rebuilding the layer. The partners inherit it.
struct ResponseDelays {
    // An empty optional means that no value was given. The constructor then leaves the delay that
    // korvan::qos put into the QoS.
    std::optional<Duration_t> heartbeat, nack, initial;
};

ResponseDelays response_delays_from_environment() {
    ResponseDelays delays;
    const char* text = std::getenv("RAWDDS_RESPONSE_DELAYS_US");
    if (text == nullptr) {
        return delays;
    }
    std::istringstream in(text);
    // The array order is the order of the fields in the text: "200,,50" sets heartbeat to 200 us,
    // leaves nack empty and sets initial to 50 us.
    std::optional<Duration_t>* slots[] = {&delays.heartbeat, &delays.nack, &delays.initial};
    for (auto* slot : slots) {
        std::string field;
        // A shorter list is accepted: with "200" the second getline finds nothing, so nack and
        // initial stay empty.
        if (!std::getline(in, field, ',')) {
            break;
        }
        if (!field.empty()) {
            // Text that is not a number makes std::stol throw, which ends the peer's construction.
            // The value is split into whole seconds and nanoseconds: 1500000 us becomes 1 s and
            // 500000 * 1000 = 500000000 ns.
            const long us = std::stol(field);
            *slot = Duration_t(static_cast<int32_t>(us / 1'000'000),
                               static_cast<uint32_t>(us % 1'000'000) * 1000u);
        }
    }
    return delays;
}

// RAWDDS_NACK_SUPPRESSION_US, RAWDDS_HEARTBEAT_US (the writer's NACK suppression and heartbeat
// period, microseconds) and RAWDDS_WRITER_HISTORY (samples) replace Korvan's in the same way.
// RAWDDS_WRITER_FILTERS=N lets the writer evaluate the filters of up to N subscribers itself, as
// Fast DDS does by default (Korvan turns that off: docs/reliability.md), and RAWDDS_NO_PIGGYBACK=1
// keeps the writer from adding a heartbeat to its samples, leaving only the periodic ones.
std::optional<long> number_from_environment(const char* name) {
    const char* text = std::getenv(name);
    // A variable that is set but empty counts as unset; std::stol would throw on it.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    return std::stol(text);
}

// Splits as above: 2250000 us gives 2 s and 250000000 ns. The remainder is below 1000000, so its
// product with 1000 fits in 32 bits.
Duration_t from_us(long us) {
    return Duration_t(static_cast<int32_t>(us / 1'000'000),
                      static_cast<uint32_t>(us % 1'000'000) * 1000u);
}

// The peer is its own listener: Fast DDS calls on_data_available and on_publication_matched on its
// threads while the benchmark calls send and wait_for_partner on others. The private bases keep
// those callbacks out of the interface that users of the peer see.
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
        // The null test comes first so that the registrations run only on a real participant. Both
        // must precede the topics below, which refer to the type and the filter class by name.
        if (participant_ == nullptr ||
            participant_->register_content_filter_factory(
                korvan::FieldEqualsFilterFactory::kClassName, &filter_factory_) != dds::kOk ||
            type_.register_type(participant_) != dds::kOk) {
            throw std::runtime_error("cannot set up the participant");
        }
        fdds::Topic* topic =
            participant_->create_topic(settings.topic, korvan::BusMessageType::kTypeName,
                                       participant_->get_default_topic_qos());
        // A filter that parse_field_equals recognises is evaluated by Korvan's own filter class;
        // any other expression falls back to Fast DDS's SQL filter.
        fdds::ContentFilteredTopic* filtered = participant_->create_contentfilteredtopic(
            settings.topic + "/filtered", topic, settings.filter, settings.params,
            korvan::parse_field_equals(settings.filter)
                ? korvan::FieldEqualsFilterFactory::kClassName
                : fdds::sqlfilter_name);
        fdds::Publisher* publisher = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        fdds::SubscriberQos subscriber_qos = participant_->get_default_subscriber_qos();
        if (settings.partitions) {
            subscriber_qos.partition().push_back("");
            // This must be spelled exactly like the partition of the sending side's writer, "to/"
            // plus the destination, since endpoints match only when they share a partition. A peer
            // named B reads in "to/B".
            subscriber_qos.partition().push_back(("to/" + settings.name).c_str());
        }
        fdds::Subscriber* subscriber = participant_->create_subscriber(subscriber_qos);
        if (topic == nullptr || filtered == nullptr || publisher == nullptr ||
            subscriber == nullptr) {
            throw std::runtime_error("cannot create the topic, its filter or the endpoints");
        }
        const ResponseDelays delays = response_delays_from_environment();
        // The overrides are laid over Korvan's QoS before any writer exists, and the partition
        // writers below are created from the same writer_qos, so a setting under trial applies to
        // them too.
        fdds::DataWriterQos writer_qos = korvan::qos::writer_qos(*publisher);
        if (delays.nack) {
            dds::set_nack_response_delay(writer_qos, *delays.nack);
        }
        if (const auto us = number_from_environment("RAWDDS_NACK_SUPPRESSION_US")) {
            dds::set_nack_suppression(writer_qos, from_us(*us));
        }
        if (const auto us = number_from_environment("RAWDDS_HEARTBEAT_US")) {
            dds::set_heartbeat_period(writer_qos, from_us(*us));
        }
        if (const auto samples = number_from_environment("RAWDDS_WRITER_HISTORY")) {
            // Both limits move together because DDS treats a QoS as inconsistent when max_samples
            // is below max_samples_per_instance.
            writer_qos.resource_limits().max_samples = static_cast<int32_t>(*samples);
            writer_qos.resource_limits().max_samples_per_instance = static_cast<int32_t>(*samples);
        }
        // Only the variable's presence counts, not its value: RAWDDS_NO_PIGGYBACK=0 turns the
        // piggyback off as well.
        if (std::getenv("RAWDDS_NO_PIGGYBACK") != nullptr) {
            writer_qos.reliable_writer_qos().disable_heartbeat_piggyback = true;
        }
        if (const auto filters = number_from_environment("RAWDDS_WRITER_FILTERS")) {
            writer_qos.writer_resource_limits().reader_filters_allocation.maximum =
                static_cast<std::size_t>(*filters);
        }
        fdds::DataReaderQos reader_qos = korvan::qos::reader_qos(*subscriber);
        if (delays.heartbeat) {
            dds::set_heartbeat_response_delay(reader_qos, *delays.heartbeat);
        }
        if (delays.initial) {
            dds::set_initial_acknack_delay(reader_qos, *delays.initial);
        }
        partitions_ = settings.partitions;
        // This writer alone gets the listener, so remote_readers_ counts its matches and not those
        // of the partition writers.
        writer_ = publisher->create_datawriter(topic, writer_qos, this,
                                               fdds::StatusMask::publication_matched());
        for (const std::string& dest :
             settings.partitions ? settings.destinations : std::vector<std::string>{}) {
            // A partition belongs to the publisher's QoS, not the writer's, so each destination
            // needs a publisher of its own. Without partitions the loop runs over an empty list
            // and writers_ stays empty.
            fdds::PublisherQos qos = participant_->get_default_publisher_qos();
            qos.partition().push_back(("to/" + dest).c_str());
            fdds::Publisher* partitioned = participant_->create_publisher(qos);
            fdds::DataWriter* writer =
                partitioned ? partitioned->create_datawriter(topic, writer_qos) : nullptr;
            if (writer == nullptr) {
                throw std::runtime_error("cannot create the writer to " + dest);
            }
            writers_.emplace(dest, Destination{writer, false});
        }
        // The reader comes last because samples can arrive as soon as it exists, and a receiver
        // that answers through send() needs partitions_, writer_ and writers_ already in place.
        // Reading from the filtered topic means that only samples passing the filter reach
        // on_data_available.
        reader_ = subscriber->create_datareader(filtered, reader_qos, this,
                                                fdds::StatusMask::data_available());
        if (writer_ == nullptr || reader_ == nullptr) {
            throw std::runtime_error("cannot create the writer or the reader");
        }
    }

    ~RawPeer() override {
        // Fast DDS refuses to delete a participant that still holds entities, so they go first.
        // Doing this in the destructor's body also ends the callbacks and the use of
        // filter_factory_ while the members they rely on are still alive.
        participant_->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }

    void send(const std::string& dest, const std::string& type, const std::uint8_t* data,
              std::size_t size) override {
        korvan::wire::MessageView message{name_, dest, type, {}, {}, data, size};
        // With partitions the destination picks the writer, so a message goes only to that
        // partition's readers. Otherwise one writer serves every destination and the subscribers'
        // filters sort the messages out.
        fdds::DataWriter* writer = partitions_ ? writer_to(dest) : writer_;
        // Fast DDS 2.9 can time out a write under a burst before max_blocking_time, and 3.1
        // refuses one at once while the history is full; offer again.
        dds::ReturnCode result;
        // The condition stores each attempt's code in result, so the check after the loop sees the
        // last one. Only a full history is retried, with no limit on attempts: the caller is held
        // back until there is room.
        while (dds::history_full(result = writer->write(&message, fdds::HANDLE_NIL))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (result != dds::kOk) {
            throw std::runtime_error("write failed");
        }
    }

    bool wait_for_partner(std::chrono::milliseconds timeout) override {
        if (partitions_) {
            return true;  // each destination's writer waits for its own subscriber
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The count is tested before the deadline, so a partner that is already matched gives true
        // even with a zero timeout.
        while (remote_readers_ == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    // The writer of messages to `dest`, in that destination's partition. Its first message
    // waits (a few seconds at most) for the destination's subscription, as volatile delivery
    // needs.
    fdds::DataWriter* writer_to(const std::string& dest) {
        // Only destinations listed in the settings have an entry, since the constructor alone
        // fills the map. Any other name is an error, not a reason to create a writer here.
        const auto found = writers_.find(dest);
        if (found == writers_.end()) {
            throw std::invalid_argument("no writer to " + dest + " in its partition");
        }
        Destination& destination = found->second;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        fdds::PublicationMatchedStatus status;
        // Testing matched first spares later messages the status call. The wait also ends if the
        // status cannot be read or the five seconds run out.
        while (!destination.matched &&
               destination.writer->get_publication_matched_status(status) == dds::kOk &&
               status.current_count == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Set even when the wait ran out, so it means "waiting is over" rather than "a subscriber
        // was found". At most one message per destination pays for the wait, and the write goes
        // ahead either way.
        destination.matched = true;
        return destination.writer;
    }

    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        // One notification can stand for several samples, so the loop takes until none is left.
        // Each take overwrites message_, and the receiver is handed a pointer into it, so the data
        // must be used or copied before the receiver returns.
        while (reader->take_next_sample(&message_, &info) == dds::kOk) {
            // Samples without valid data only report a change of instance state, such as a writer
            // leaving, and carry no message.
            if (info.valid_data) {
                receiver_(
                    {message_.source, message_.type, message_.data.data(), message_.data.size()});
            }
        }
    }

    void on_publication_matched(fdds::DataWriter*,
                                const fdds::PublicationMatchedStatus& status) override {
        const auto reader = dds::rtps::iHandle2GUID(status.last_subscription_handle);
        // All endpoints of a participant share its GUID prefix, so this leaves out the peer's own
        // reader on the same topic. Otherwise wait_for_partner could succeed with no partner
        // there.
        if (reader.guidPrefix != participant_->guid().guidPrefix) {
            // The change is negative when a reader goes away, so the sum is the number of remote
            // readers matched now, not of those ever seen.
            remote_readers_ += status.current_count_change;
        }
    }

    const std::string name_;
    bench::Receiver receiver_;
    // TypeSupport takes ownership of the new object and shares it with the participant on
    // registration.
    fdds::TypeSupport type_{new korvan::BusMessageType()};
    // Registered with the participant by address, so it has to outlive the participant's use of
    // it.
    korvan::FieldEqualsFilterFactory filter_factory_;
    fdds::DomainParticipant* participant_ = nullptr;
    fdds::DataWriter* writer_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
    bool partitions_ = false;
    struct Destination {
        fdds::DataWriter* writer;
        bool matched;
    };
    std::map<std::string, Destination> writers_;
    // Atomic because a Fast DDS thread updates it while wait_for_partner polls it from the
    // caller's thread.
    std::atomic<int> remote_readers_{0};
    // Kept as a member so that successive takes reuse one message object; only on_data_available
    // touches it.
    korvan::wire::Message message_;
};

}  // namespace

int main(int argc, char** argv) {
    // The Korvan benchmark makes the same call with its own peer class and label, so the two
    // programs differ only in how a peer sends and receives.
    return bench::run_bus_benchmark(
        argc, argv, "fastdds", [](const bench::PeerSettings& settings, bench::Receiver receiver) {
            return std::make_unique<RawPeer>(settings, std::move(receiver));
        });
}
