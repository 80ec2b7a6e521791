#include <korvan/Korvan.hpp>

#include <algorithm>
#include <thread>

#include "Participant.hpp"
#include "Qos.hpp"
#include "WireFormat.hpp"

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace korvan {

struct Korvan::Impl : public Participant {
    using Participant::Participant;
};

namespace {

// How long a failing call waits for its line to reach the sink.
constexpr std::chrono::seconds kFailurePatience{1};
constexpr std::chrono::seconds kReplayPatience{5};

// Runs one call of the API; the line of a failure is in the sink before the caller hears of it.
// The wait is outside every lock the call took, since a handler may need them to finish.
template <typename Call>
auto flushing(Participant& participant, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const KorvanError&) {
        participant.delivery.flush(kFailurePatience);
        throw;
    }
}

// Holds the participant's writers in use for one call.
class Publishing {
  public:
    Publishing(Participant& participant, const std::string& what) : participant_(participant) {
        participant_.begin_publish(what);
    }
    ~Publishing() { participant_.end_publish(); }

    Publishing(const Publishing&) = delete;
    Publishing& operator=(const Publishing&) = delete;

  private:
    Participant& participant_;
};

// The publisher on `topic`, never null; a failure of the call `what` ("publish", ...) if none
// was made.
Writer* writer_for(Participant& participant, const std::string& topic, const std::string& what) {
    Writer* writer = participant.writer_on(topic);
    if (writer == nullptr) {
        participant.fail("cannot " + what + " on " + topic + ": no publisher was created for it");
    }
    return writer;
}

}  // namespace

Korvan::Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log,
               BusView view)
    : Korvan(domain, lease_ms, std::move(name), std::move(log), view, KorvanLimits{}) {}

Korvan::Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log,
               BusView view, const KorvanLimits& limits)
    : impl_(std::make_unique<Impl>(domain, lease_ms, name, std::move(log), view, limits)) {}

Korvan::~Korvan() = default;

void Korvan::create_pub(std::string topic, FirstMessage first) {
    return flushing(*impl_, [&] {
        {
            std::lock_guard<std::mutex> lock(impl_->entities);
            if (impl_->writers.count(topic) > 0) {
                return;
            }
            auto entry = std::make_unique<Writer>(impl_->participant->guid().guidPrefix,
                                                  impl_->secure, *impl_->discovery);
            entry->first_message = first;
            entry->writer = impl_->publisher->create_datawriter(
                impl_->topic_named(topic), qos::writer_qos(*impl_->publisher), entry.get(),
                fdds::StatusMask::publication_matched());
            if (entry->writer == nullptr) {
                impl_->fail("cannot create a publisher on " + topic +
                            (impl_->secure
                                 ? " (does the permissions' grant allow it to publish there?)"
                                 : ""));
            }
            impl_->writers.emplace(topic, std::move(entry));
        }
        impl_->delivery.log("publisher ready on " + topic);
    });
}

void Korvan::create_sub(std::string topic, MessageHandler handler, std::string filter,
                        std::vector<std::string> params) {
    return flushing(*impl_, [&] {
        impl_->subscribe(topic, std::move(handler), filter, params, {});
        impl_->delivery.log("subscription on " + topic + " with filter " +
                            (filter.empty() ? std::string("(none)") : filter));
    });
}

void Korvan::create_observer(std::string topic, MessageHandler handler, MissedHandler missed) {
    return flushing(*impl_, [&] {
        if (!missed) {
            missed = [](std::uint64_t) {};
        }
        impl_->subscribe(topic, std::move(handler), "", {}, std::move(missed));
        impl_->delivery.log("observer on " + topic);
    });
}

void Korvan::publish(std::string topic, std::string source, std::string dest, std::string type,
                     const void* data, std::uint64_t size, std::string extra1, std::string extra2) {
    return flushing(*impl_, [&] {
        const Publishing in_use(*impl_, "cannot publish on " + topic);
        Writer* writer = writer_for(*impl_, topic, "publish");
        if (data == nullptr && size > 0) {
            impl_->fail("cannot publish on " + topic + ": no data for " + std::to_string(size) +
                        " bytes");
        }
        wire::MessageView message{source,
                                  dest,
                                  type,
                                  extra1,
                                  extra2,
                                  static_cast<const std::uint8_t*>(data),
                                  static_cast<std::size_t>(size)};
        if (size > wire::kMaxEncodedSize || wire::encoded_size(message) > wire::kMaxEncodedSize) {
            impl_->fail("cannot publish on " + topic + ": " + std::to_string(size) +
                        " bytes are more than one message can carry");
        }
        std::call_once(writer->settled, [writer] { writer->wait_for_discovery_to_settle(); });
        if (writer->first_message == FirstMessage::waits_for_addressee &&
            writer->audience.first_message_to(dest)) {
            writer->wait_for_addressee(dest, writer->left_of(impl_->lease),
                                       Writer::Patience::until_stop_signal);
        }
        writer->audience.publishing();
        Impl& impl = *impl_;
        const ReturnCode_t result = writer->write(
            message, [&impl] { return impl.leaving(); }, [&impl] { impl.before_waiting(); });
        if (impl_->leaving() && result != ReturnCode_t::RETCODE_OK) {
            impl_->fail("publish on " + topic + " abandoned: the participant is leaving the bus");
        }
        if (result != ReturnCode_t::RETCODE_OK) {
            impl_->fail("publish on " + topic + " failed: " + return_code_text(result));
        }
    });
}

bool Korvan::wait_for_subscribers(const std::string& topic, std::size_t count,
                                  std::chrono::milliseconds timeout) {
    return flushing(*impl_, [&] {
        Writer* writer = writer_for(*impl_, topic, "wait for subscribers");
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
    });
}

bool Korvan::wait_for_delivery(const std::string& topic, std::chrono::milliseconds timeout) {
    return flushing(*impl_, [&] {
        const Publishing in_use(*impl_, "cannot wait for delivery on " + topic);
        Writer* writer = writer_for(*impl_, topic, "wait for delivery");
        // In slices, so that the participant's own readers go on taking when this runs in a
        // handler, and so that leaving does not wait for the whole timeout.
        constexpr std::chrono::milliseconds kSlice{20};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            impl_->before_waiting();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto ms = std::clamp<std::chrono::milliseconds::rep>(
                std::min(left, kSlice).count(), 0, kSlice.count());
            const eprosima::fastrtps::Duration_t patience(0,
                                                          static_cast<uint32_t>(ms) * 1'000'000u);
            if (writer->writer->wait_for_acknowledgments(patience) == ReturnCode_t::RETCODE_OK) {
                return true;
            }
            if (ms == 0 || impl_->leaving()) {
                return false;
            }
        }
    });
}

void Korvan::watch_peers(PeerHandler handler) {
    Impl& impl = *impl_;
    impl.delivery.post([&impl, handler = std::make_shared<PeerHandler>(std::move(handler))] {
        impl.peer_handler = handler;
        for (const auto& [guid, name] : impl.peers) {
            (*handler)(name, true);
        }
    });
    // The peers already known are handed over before this returns, as callers expect of it.
    impl.delivery.flush(kReplayPatience);
}

bool Korvan::wait_for_subscribers(const std::string& topic, const std::string& dest,
                                  std::chrono::milliseconds timeout) {
    return flushing(*impl_, [&] {
        Writer* writer = writer_for(*impl_, topic, "wait for subscribers");
        return writer->wait_for_addressee(dest, timeout);
    });
}

Acknowledgement Korvan::wait_for_delivery(const std::string& topic, const std::string& dest,
                                          std::chrono::milliseconds timeout) {
    return flushing(*impl_, [&] {
        Writer* writer = writer_for(*impl_, topic, "wait for delivery");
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
    });
}

BusGraph Korvan::graph() const {
    BusGraph graph = impl_->discovery->snapshot();
    if (impl_->secure) {
        impl_->admission.keep_admitted(graph);
    }
    return graph;
}

std::uint64_t encoding_overhead(const std::string& source, const std::string& dest,
                                const std::string& type, const std::string& extra1,
                                const std::string& extra2) {
    return wire::encoded_size({source, dest, type, extra1, extra2, nullptr, 0});
}

}  // namespace korvan
