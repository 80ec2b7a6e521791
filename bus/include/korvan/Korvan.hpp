// Korvan: a client of the service bus, a DDS domain on which services exchange addressed
// messages (korvan::BusMessage, see BusMessage.idl) over named topics.
//
// One Korvan object is one participant on the bus. Handlers, peer handlers and the log sink are
// called one at a time, in arrival order per writer, on a thread the participant keeps for them
// ("korvan-delivery"); a handler may publish. (A subscription whose handler promises never to
// block may have it run on the thread that received the message: see create_sub.) One that is slow
// or blocked holds back only the writers that send to this participant, and only once its queue is
// full; nothing is lost unless it holds them for 5 s without taking anything (see publish). What a
// handler or the sink throws is logged as one line (the sink's own failure on stderr) and delivery
// goes on. Every failure of a call is written to the log sink as one line and raised as
// KorvanError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <korvan/BusGraph.hpp>
#include <korvan/Cancellation.hpp>
#include <korvan/Types.hpp>

namespace korvan {

class Korvan {
  public:
    // Joins bus `domain` as participant `name`. Peers keep believing in this participant for
    // `lease_ms` milliseconds after it stops announcing itself, as when its process is killed;
    // 0 keeps Fast DDS's default lease. Its waits give up once `stop` is requested (see
    // Cancellation.hpp); without one, they go to their end.
    Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log,
           BusView view = BusView::own_topics);
    Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log,
           BusView view, const KorvanLimits& limits, Cancellation stop = Cancellation(),
           Presence presence = Presence::peer);
    // Leaves the bus first, then gives the handlers still queued up to about a second; a handler
    // or sink blocked past that is abandoned, and must not touch this object when it returns.
    ~Korvan();

    Korvan(const Korvan&) = delete;
    Korvan& operator=(const Korvan&) = delete;

    void create_pub(std::string topic, FirstMessage first = FirstMessage::at_once);

    // Hands the handler every message on `topic` that passes `filter`, a DDS content-filter
    // expression (%0, %1, ... refer to `params`); an empty filter passes everything.
    void create_sub(std::string topic, MessageHandler handler, std::string filter,
                    std::vector<std::string> params);
    // The same, the handler told each message's writer, source timestamp and sequence number.
    void create_traced_sub(std::string topic, TracedMessageHandler handler, std::string filter,
                           std::vector<std::string> params);
    // The same, with what the caller promises of the handler. A handler that promised never to
    // block may run on Fast DDS's receiving threads, at the same time as other handlers; a
    // publish from it is queued for the delivery thread, which makes it later, and any other call
    // of the bus from it fails with KorvanError.
    void create_sub(std::string topic, MessageHandler handler, std::string filter,
                    std::vector<std::string> params, HandlerPromise promise);
    void create_traced_sub(std::string topic, TracedMessageHandler handler, std::string filter,
                           std::vector<std::string> params, HandlerPromise promise);

    // Hands the handler every message on `topic`, for watching the bus: an observer that is slow
    // or stuck never holds back any writer. It reads reliably into a history that keeps only the
    // last messages, and drops what its queue has no room for. `missed` is called, on the
    // delivery thread, with the count of messages missed so far whenever it grows (gaps in a
    // writer's sequence, and drops).
    void create_observer(std::string topic, MessageHandler handler, MissedHandler missed);
    void create_traced_observer(std::string topic, TracedMessageHandler handler,
                                MissedHandler missed);

    // Sends one message whose payload is the `size` bytes at `data`, to every subscriber of
    // `topic` whose filter passes it. Blocks while subscribers are behind, so nothing is lost,
    // but waits at most about 6 s for a subscriber that acknowledges nothing meanwhile: that one
    // is let go, with a line naming it, loses what it did not take, and is sent to again 10 s
    // later (then after a wait that doubles, up to 10 min, each time it stalls again). A
    // subscriber that cannot read this bus's data representation is sent nothing.
    // With FirstMessage::waits_for_addressee, a first message to a `dest` sent within the lease
    // after the publisher's creation waits, up to the lease's end, for a subscription of dest (see
    // wait_for_subscribers): peers already on the bus announce themselves within it. Without one by
    // then, or once the stop is requested, it goes to the subscribers there are.
    void publish(std::string topic, std::string source, std::string dest, std::string type,
                 const void* data, std::uint64_t size, std::string extra1, std::string extra2);

    // True once the publisher on `topic` reaches at least `count` subscribers of other
    // participants; false when the timeout or the stop comes first. A one-shot sender waits here so
    // that its message is not lost to discovery. (The first message of every publisher also waits,
    // up to half a second after its creation, for the subscribers already on the bus to match.)
    bool wait_for_subscribers(const std::string& topic, std::size_t count,
                              std::chrono::milliseconds timeout);

    // True once the publisher on `topic` reaches a subscription of `dest`: one whose filter is
    // `dest = 'DEST'`, or one that takes everything in a participant named `dest`. Other
    // subscribers of the topic, which every message reaches too, do not count. False as above.
    bool wait_for_subscribers(const std::string& topic, const std::string& dest,
                              std::chrono::milliseconds timeout);

    // True once every matched subscriber has acknowledged everything published on `topic`;
    // false when the timeout or the stop comes first. A sender about to leave waits here: once its
    // publisher is gone, nothing it sent that was lost on the way can be repaired. A subscriber
    // that acknowledges nothing for 5 s is let go meanwhile, as publish does.
    bool wait_for_delivery(const std::string& topic, std::chrono::milliseconds timeout);

    // Tells whether `dest` has every message published on `topic` before the call, waiting up to
    // the timeout for its acknowledgement: a subscription of dest (see wait_for_subscribers) must
    // have been matched since before the first of them and still be, and have acknowledged them.
    // Other subscribers, behind or not, do not count.
    Acknowledgement wait_for_delivery(const std::string& topic, const std::string& dest,
                                      std::chrono::milliseconds timeout);

    // What discovery has told this participant of the others on the bus, as it is now.
    BusGraph graph() const;

    // How the participant is now; each call also queues the next delivery probe (see Health).
    Health health();

    // Calls the handler for every participant already known, then as each appears or goes.
    void watch_peers(PeerHandler handler);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The bytes a message's encoding takes beyond its payload: with these texts, a payload may be as
// large as a receiver's KorvanLimits::max_message_bytes less this.
std::uint64_t encoding_overhead(const std::string& source, const std::string& dest,
                                const std::string& type, const std::string& extra1,
                                const std::string& extra2);

// The writer's GUID in the text form BusGraph gives GUIDs in, e.g.
// "01.0f.3a.1c.81.4b.00.00.01.00.00.00|0.0.1.3".
std::string writer_text(const MessageOrigin& origin);

}  // namespace korvan
