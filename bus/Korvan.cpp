#include "Korvan.hpp"

#include <algorithm>
#include <thread>

#include "Participant.hpp"
#include "Qos.hpp"
#include "WireFormat.hpp"

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

struct Korvan::Impl : public korvan::Participant {
    using Participant::Participant;
};

Korvan::Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log,
               BusView view)
    : impl_(std::make_unique<Impl>(domain, lease_ms, name, std::move(log), view)) {}

Korvan::~Korvan() = default;

void Korvan::create_pub(std::string topic, FirstMessage first) {
    {
        std::lock_guard<std::mutex> lock(impl_->entities);
        if (impl_->writers.count(topic) > 0) {
            return;
        }
        auto entry = std::make_unique<korvan::Writer>(impl_->participant->guid().guidPrefix,
                                                      impl_->secure, *impl_->discovery);
        entry->first_message = first;
        entry->writer = impl_->publisher->create_datawriter(
            impl_->topic_named(topic), korvan::qos::writer_qos(*impl_->publisher), entry.get(),
            fdds::StatusMask::publication_matched());
        if (entry->writer == nullptr) {
            impl_->fail(
                "cannot create a publisher on " + topic +
                (impl_->secure ? " (does the permissions' grant allow it to publish there?)" : ""));
        }
        impl_->writers.emplace(topic, std::move(entry));
    }
    impl_->delivery.log("publisher ready on " + topic);
}

void Korvan::create_sub(std::string topic, MessageHandler handler, std::string filter,
                        std::vector<std::string> params) {
    {
        std::lock_guard<std::mutex> lock(impl_->entities);
        fdds::TopicDescription* source = impl_->filtered(impl_->topic_named(topic), filter, params);
        auto subscription = std::make_unique<korvan::Subscription>(
            impl_->delivery, std::move(handler), topic, impl_->binding.get());
        subscription->reader = impl_->subscriber->create_datareader(
            source, korvan::qos::reader_qos(*impl_->subscriber), subscription.get(),
            fdds::StatusMask::data_available());
        if (subscription->reader == nullptr) {
            impl_->fail("cannot create a subscription on " + topic +
                        (impl_->secure
                             ? " (does the permissions' grant allow it to subscribe there?)"
                             : ""));
        }
        impl_->subscriptions.push_back(std::move(subscription));
    }
    impl_->delivery.log("subscription on " + topic + " with filter " +
                        (filter.empty() ? std::string("(none)") : filter));
}

void Korvan::publish(std::string topic, std::string source, std::string dest, std::string type,
                     const void* data, std::uint64_t size, std::string extra1, std::string extra2) {
    korvan::Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot publish on " + topic + ": no publisher was created for it");
    }
    if (data == nullptr && size > 0) {
        impl_->fail("cannot publish on " + topic + ": no data for " + std::to_string(size) +
                    " bytes");
    }
    korvan::wire::MessageView message{source,
                                      dest,
                                      type,
                                      extra1,
                                      extra2,
                                      static_cast<const std::uint8_t*>(data),
                                      static_cast<std::size_t>(size)};
    if (size > UINT32_MAX || korvan::wire::encoded_size(message) > UINT32_MAX) {
        impl_->fail("cannot publish on " + topic + ": " + std::to_string(size) +
                    " bytes are more than one message can carry");
    }
    std::call_once(writer->settled, [writer] { writer->wait_for_discovery_to_settle(); });
    if (writer->first_message == FirstMessage::waits_for_addressee &&
        writer->audience.first_message_to(dest)) {
        writer->wait_for_addressee(dest, writer->left_of(impl_->lease),
                                   korvan::Writer::Patience::until_stop_signal);
    }
    writer->audience.publishing();
    const ReturnCode_t result = writer->write(message);
    if (result != ReturnCode_t::RETCODE_OK) {
        impl_->fail("publish on " + topic + " failed: " + korvan::return_code_text(result));
    }
}

bool Korvan::wait_for_subscribers(const std::string& topic, std::size_t count,
                                  std::chrono::milliseconds timeout) {
    korvan::Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot wait for subscribers on " + topic +
                    ": no publisher was created for it");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (writer->remote_subscribers() >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Korvan::wait_for_delivery(const std::string& topic, std::chrono::milliseconds timeout) {
    korvan::Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot wait for delivery on " + topic + ": no publisher was created for it");
    }
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX);
    const eprosima::fastrtps::Duration_t patience(static_cast<int32_t>(ms / 1000),
                                                  static_cast<uint32_t>(ms % 1000) * 1'000'000u);
    return writer->writer->wait_for_acknowledgments(patience) == ReturnCode_t::RETCODE_OK;
}

void Korvan::watch_peers(PeerHandler handler) {
    impl_->delivery.run([&] {
        impl_->peer_handler = std::move(handler);
        for (const auto& [guid, name] : impl_->peers) {
            impl_->peer_handler(name, true);
        }
    });
}

bool Korvan::wait_for_subscribers(const std::string& topic, const std::string& dest,
                                  std::chrono::milliseconds timeout) {
    korvan::Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot wait for subscribers on " + topic +
                    ": no publisher was created for it");
    }
    return writer->wait_for_addressee(dest, timeout);
}

Acknowledgement Korvan::wait_for_delivery(const std::string& topic, const std::string& dest,
                                          std::chrono::milliseconds timeout) {
    korvan::Writer* writer = impl_->writer_on(topic);
    if (writer == nullptr) {
        impl_->fail("cannot wait for delivery on " + topic + ": no publisher was created for it");
    }
    if (!writer->audience.reached_from_start(dest)) {
        return Acknowledgement::no_addressee;
    }
    if (!wait_for_delivery(topic, timeout)) {
        return Acknowledgement::timed_out;
    }
    // All matched readers acknowledged; dest's counts only if it was matched all along, since a
    // reader that went meanwhile is no longer among those Fast DDS waited for.
    return writer->audience.reached_from_start(dest) ? Acknowledgement::acknowledged
                                                     : Acknowledgement::no_addressee;
}

BusGraph Korvan::graph() const {
    BusGraph graph = impl_->discovery->snapshot();
    if (impl_->secure) {
        impl_->admission.keep_admitted(graph);
    }
    return graph;
}
