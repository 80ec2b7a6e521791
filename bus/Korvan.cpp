/*
 * Forwards the public bus interface to a Participant held in Impl, adapting arguments on the way.
 * Calls other than publish first go through refuse_from_promised_handler, which throws when the
 * caller is a handler that promised never to block. Handlers without an origin are wrapped into
 * traced ones, so subscriptions and observers each end in a single traced overload. The free
 * functions at the end need no participant: one computes a message's size without its data, the
 * other formats a writer's GUID.
 */
#include <korvan/Korvan.hpp>

#include "Participant.hpp"
#include "WireFormat.hpp"

namespace korvan {

struct Korvan::Impl {
    // Forwards the arguments so that the participant is built in place.
    template <typename... Arguments>
    explicit Impl(Arguments&&... arguments) : participant(std::forward<Arguments>(arguments)...) {}

    Participant participant;
};

// Uses default limits, and leaves stop and presence to their declared defaults.
Korvan::Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log,
               BusView view)
    : Korvan(domain, lease_ms, std::move(name), std::move(log), view, KorvanLimits{}) {}

// The participant joins the bus during construction; if joining fails it throws KorvanError and no
// Korvan comes to exist.
Korvan::Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log,
               BusView view, const KorvanLimits& limits, Cancellation stop, Presence presence)
    : impl_(std::make_unique<Impl>(domain, lease_ms, name, std::move(log), view, limits,
                                   std::move(stop), presence)) {}

// Defined here, where Impl is complete. Destroying the participant waits for publishes in progress
// before it leaves the bus.
Korvan::~Korvan() = default;

// A second call for the same topic changes nothing, so the first call's FirstMessage stays in
// force.
void Korvan::create_pub(std::string topic, FirstMessage first) {
    impl_->participant.refuse_from_promised_handler("create a publisher");
    impl_->participant.create_publisher(topic, first);
}

namespace {

TracedMessageHandler without_origin(MessageHandler handler) {
    // An empty handler must stay empty: wrapped, it would look callable and throw
    // std::bad_function_call at the first message.
    if (!handler) {
        return {};
    }
    return [handler = std::move(handler)](
               std::string source, std::string dest, std::string type, std::string extra1,
               std::string extra2, const std::vector<std::uint8_t>& data, const MessageOrigin&) {
        handler(std::move(source), std::move(dest), std::move(type), std::move(extra1),
                std::move(extra2), data);
    };
}

}  // namespace

void Korvan::create_sub(std::string topic, MessageHandler handler, std::string filter,
                        std::vector<std::string> params) {
    create_sub(std::move(topic), std::move(handler), std::move(filter), std::move(params),
               HandlerPromise::none);
}

void Korvan::create_traced_sub(std::string topic, TracedMessageHandler handler, std::string filter,
                               std::vector<std::string> params) {
    create_traced_sub(std::move(topic), std::move(handler), std::move(filter), std::move(params),
                      HandlerPromise::none);
}

void Korvan::create_sub(std::string topic, MessageHandler handler, std::string filter,
                        std::vector<std::string> params, HandlerPromise promise) {
    create_traced_sub(std::move(topic), without_origin(std::move(handler)), std::move(filter),
                      std::move(params), promise);
}

// An empty filter leaves the topic unfiltered. One that parse_field_equals accepts runs in this
// layer's own filter, and others go to Fast DDS's SQL filter.
void Korvan::create_traced_sub(std::string topic, TracedMessageHandler handler, std::string filter,
                               std::vector<std::string> params, HandlerPromise promise) {
    impl_->participant.refuse_from_promised_handler("create a subscription");
    impl_->participant.create_subscription(topic, std::move(handler), filter, params, promise);
}

void Korvan::create_observer(std::string topic, MessageHandler handler, MissedHandler missed) {
    create_traced_observer(std::move(topic), without_origin(std::move(handler)), std::move(missed));
}

// An empty missed handler is allowed; the participant puts one that does nothing in its place.
void Korvan::create_traced_observer(std::string topic, TracedMessageHandler handler,
                                    MissedHandler missed) {
    impl_->participant.refuse_from_promised_handler("create an observer");
    impl_->participant.create_observer(topic, std::move(handler), std::move(missed));
}

// Has no refusal because a promised handler may publish: the participant then copies the data and
// queues the message, and a later failure is logged, not thrown. Null data is accepted only with
// size 0.
void Korvan::publish(std::string topic, std::string source, std::string dest, std::string type,
                     const void* data, std::uint64_t size, std::string extra1, std::string extra2) {
    impl_->participant.publish(topic, source, dest, type, data, size, extra1, extra2);
}

// Throws when no publisher was created for the topic, as the other waits do, instead of running
// into the timeout.
bool Korvan::wait_for_subscribers(const std::string& topic, std::size_t count,
                                  std::chrono::milliseconds timeout) {
    impl_->participant.refuse_from_promised_handler("wait for subscribers");
    return impl_->participant.wait_for_subscribers(topic, count, timeout);
}

bool Korvan::wait_for_subscribers(const std::string& topic, const std::string& dest,
                                  std::chrono::milliseconds timeout) {
    impl_->participant.refuse_from_promised_handler("wait for subscribers");
    return impl_->participant.wait_for_addressee(topic, dest, timeout);
}

// The topic's writers share one deadline: if the first takes 300 ms of a 1000 ms timeout, the next
// has 700 ms left.
bool Korvan::wait_for_delivery(const std::string& topic, std::chrono::milliseconds timeout) {
    impl_->participant.refuse_from_promised_handler("wait for delivery");
    return impl_->participant.wait_for_delivery(topic, timeout);
}

// Asks only the writers that carried messages to dest, and returns the first result that is not an
// acknowledgement.
Acknowledgement Korvan::wait_for_delivery(const std::string& topic, const std::string& dest,
                                          std::chrono::milliseconds timeout) {
    impl_->participant.refuse_from_promised_handler("wait for delivery");
    return impl_->participant.wait_for_delivery(topic, dest, timeout);
}

BusGraph Korvan::graph() const {
    impl_->participant.refuse_from_promised_handler("read the bus's graph");
    return impl_->participant.graph();
}

// Each call may queue a probe on the delivery queue and does not wait for it, so progress shows by
// comparing the counts of two calls.
Health Korvan::health() {
    impl_->participant.refuse_from_promised_handler("ask for health");
    return impl_->participant.health();
}

// Replaces any earlier handler. The new one is first called for the peers already known, and this
// call waits up to 5 s for that.
void Korvan::watch_peers(PeerHandler handler) {
    impl_->participant.refuse_from_promised_handler("watch peers");
    impl_->participant.watch_peers(std::move(handler));
}

std::uint64_t encoding_overhead(const std::string& source, const std::string& dest,
                                const std::string& type, const std::string& extra1,
                                const std::string& extra2) {
    // Null data of size 0 leaves just what the strings and the encoding itself take.
    return wire::encoded_size({source, dest, type, extra1, extra2, nullptr, 0});
}

std::string writer_text(const MessageOrigin& origin) {
    // As Fast DDS prints a GUID: the prefix's bytes in two digits each, the entity id's without
    // leading zeros.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < origin.writer.size(); ++i) {
        const std::uint8_t byte = origin.writer[i];
        if (i > 0) {
            text += i == 12 ? '|' : '.';
        }
        // Only entity id bytes, from index 12 on, lose a leading zero: 5 prints as 05 in the
        // prefix but as 5 after the bar, while 0xc1 prints as c1 in both.
        if (i < 12 || byte >= 16) {
            text += kDigits[byte >> 4];
        }
        text += kDigits[byte & 15];
    }
    return text;
}

}  // namespace korvan
