/*
 * Moves samples from a Fast DDS reader to the message handler, through the delivery queue or
 * directly on the taking thread. on_data_available and resume both lead to take, which lets one
 * thread at a time drain the reader in batches no larger than the room in the queue. Each sample
 * is checked for gaps (observers only), refusal and its source before hand_over passes it on. An
 * ordinary subscription leaves samples in the reader when there is no room, while an observer
 * takes and counts them as missed.
 */
#include "Subscription.hpp"

#include <algorithm>
#include <stdexcept>

#include "BusMessageType.hpp"

namespace korvan {

namespace fdds = eprosima::fastdds::dds;

namespace {

// Samples taken in one call: fewer calls into Fast DDS, and one wake-up of the delivery thread
// for many messages.
constexpr std::size_t kBatch = 32;

// What a queued message holds in memory, near enough.
std::size_t footprint(const wire::Message& message) {
    return sizeof(wire::Message) + message.data.size() + message.source.size() +
           message.dest.size() + message.type.size() + message.extra1.size() +
           message.extra2.size();
}

// The writer's 16 bytes are its 12-byte GUID prefix followed by the 4-byte entity id, hence the
// offset of 12. The source timestamp is cut to whatever precision system_clock has.
MessageOrigin origin_of(const fdds::SampleInfo& info) {
    MessageOrigin origin;
    const auto& writer = info.sample_identity.writer_guid();
    std::copy(std::begin(writer.guidPrefix.value), std::end(writer.guidPrefix.value),
              origin.writer.begin());
    std::copy(std::begin(writer.entityId.value), std::end(writer.entityId.value),
              origin.writer.begin() + 12);
    origin.written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(info.source_timestamp.to_ns())));
    origin.sequence = static_cast<std::uint64_t>(info.sample_identity.sequence_number().to64long());
    return origin;
}

}  // namespace

// The handler and the missed count live in shared objects because queued work holds them by
// shared_ptr and so need not reach back into this object. The Target copies topic_, not the
// `topic` parameter, which has been moved from by then.
Subscription::Subscription(Delivery& delivery, std::string topic, TracedMessageHandler handler,
                           security::SourceBinding* binding, RefusedHandler refused,
                           MissedHandler missed, HandlerPromise promise)
    : delivery_(delivery),
      topic_(std::move(topic)),
      handler_(std::make_shared<Target>(Target{std::move(handler), topic_})),
      binding_(binding),
      refused_(std::move(refused)),
      missed_(std::move(missed)),
      never_blocks_(promise == HandlerPromise::never_blocks),
      missed_state_(std::make_shared<Missed>()) {
    missed_state_->handler = missed_;
}

void Subscription::on_data_available(fdds::DataReader* reader) {
    attach(reader);
    take();
}

// Samples left in the reader for want of room raise no new call by themselves; this picks them up
// without waiting for the next on_data_available.
void Subscription::resume() {
    take();
}

// Fast DDS calls on_data_available holding the reader's own lock, which take needs too; a taker
// that waited for take_mutex_ there could deadlock with the delivery thread, which holds
// take_mutex_ while it takes. So only one takes at a time, and a caller that finds another
// taking leaves the new samples to it.
void Subscription::take() {
    // Set before the lock is tried, so that a caller who finds it held has already left word for
    // the holder.
    pending_ = true;
    for (;;) {
        std::unique_lock<std::mutex> lock(take_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return;
        }
        while (pending_.exchange(false)) {
            take_what_fits();
        }
        lock.unlock();
        // Looked at again after the unlock: a caller may have set pending_ between the last
        // exchange and the unlock, failed to get the lock and gone. Checked before the unlock, its
        // samples would stay untaken until the next call.
        if (!pending_) {
            return;
        }
    }
}

void Subscription::take_what_fits() {
    fdds::DataReader* const reader = reader_.load();
    if (reader == nullptr) {
        return;
    }
    for (;;) {
        std::size_t room = observer() ? delivery_.room() : delivery_.room(*this);
        // Stopping before take leaves the samples in the reader for a later call. An observer goes
        // on and asks for one sample when room is 0, while room for 100 asks for 32.
        if (room == 0 && !observer()) {
            return;
        }
        // An observer takes all the same, and drops what finds no room.
        const auto wanted =
            static_cast<std::int32_t>(std::min(std::max<std::size_t>(room, 1), kBatch));
        fdds::LoanableSequence<ReceivedMessage> samples;
        fdds::SampleInfoSeq infos;
        if (reader->take(samples, infos, wanted) != dds::kOk) {
            return;
        }
        const auto taken = samples.length();
        last_sample_ = std::chrono::steady_clock::now().time_since_epoch().count();
        for (fdds::LoanableCollection::size_type i = 0; i < taken; ++i) {
            const fdds::SampleInfo& info = infos[i];
            // Such a sample tells of a change in the writer's or instance's state and carries no
            // message.
            if (!info.valid_data) {
                continue;
            }
            ReceivedMessage& sample = samples[i];
            const auto writer = info.sample_identity.writer_guid();
            if (observer()) {
                // Sequence numbers start at 1; a writer first seen late has no gap to count.
                const std::int64_t sequence = info.sample_identity.sequence_number().to64long();
                // A new writer's entry starts at 0, which stands for not seen yet. After 5, a
                // sample numbered 9 counts 3 missed (6, 7 and 8); the max below keeps an older
                // number from moving the mark back and counting the same gap twice.
                std::int64_t& last = last_seen_[writer];
                if (last != 0 && sequence > last + 1) {
                    count_missed(static_cast<std::uint64_t>(sequence - last - 1));
                }
                last = std::max(last, sequence);
            }
            if (sample.refused_size > 0 || sample.undecodable) {
                refused_(writer, topic_, sample.undecodable ? 0 : sample.refused_size);
                continue;
            }
            if (!vouched(info, sample)) {
                continue;
            }
            // Only an observer that began this round with no room gets here: otherwise no more
            // samples are asked for than there is room.
            if (room == 0) {
                count_missed(1);
                continue;
            }
            --room;
            // Measured before the move below, which takes the buffers out of the sample.
            const std::size_t bytes = footprint(sample);
            // The loaned sample is refilled by the next take; its buffers move into the queue.
            hand_over(
                [handler = handler_, message = wire::Message(std::move(sample)),
                 origin = origin_of(info)]() mutable {
                    // Whatever the handler throws leaves as a DeliveryFailure that names the
                    // topic, so whoever runs the queued work can tell which handler failed.
                    try {
                        handler->call(std::move(message.source), std::move(message.dest),
                                      std::move(message.type), std::move(message.extra1),
                                      std::move(message.extra2), message.data, origin);
                    } catch (const std::exception& error) {
                        throw DeliveryFailure("the handler on " + handler->topic +
                                              " failed: " + error.what());
                    } catch (...) {
                        throw DeliveryFailure("the handler on " + handler->topic +
                                              " failed: an exception that is not a "
                                              "std::exception");
                    }
                },
                bytes);
        }
        // The loop skips samples with continue, not return, so that the loan goes back on each of
        // those paths. Nothing may use samples or infos after this, which is why the queued work
        // owns its message and origin.
        reader->return_loan(samples, infos);
        // Fewer than asked for means the reader ran empty; a full batch goes round again and reads
        // the room afresh.
        if (taken < wanted) {
            return;
        }
    }
}

// Runs the work at once, sparing a thread switch, only if the handler promised never to block and
// the delivery is idle. Otherwise it is queued with its size in bytes.
template <typename Deliver>
void Subscription::hand_over(Deliver&& deliver, std::size_t bytes) {
    if (!never_blocks_ || !delivery_.idle()) {
        delivery_.push(std::forward<Deliver>(deliver), bytes);
        return;
    }
    // Nonzero only while a handler runs on this thread, so that running_here can tell another
    // thread how long it has been at it.
    running_here_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    delivery_.run_here(deliver);
    running_here_since_ = 0;
}

std::chrono::steady_clock::duration Subscription::running_here(
    std::chrono::steady_clock::time_point now) const {
    const auto since = running_here_since_.load();
    if (since == 0) {
        return {};
    }
    // The caller may have read its clock just before the handler began: now at 100 and a start at
    // 103 give zero, not -3.
    return std::max(now.time_since_epoch() - std::chrono::steady_clock::duration(since),
                    std::chrono::steady_clock::duration::zero());
}

// Without a binding every sample passes. With one, the writer's GUID must vouch for the source the
// message claims on this topic; if it does not, the reports are logged and the caller drops the
// sample.
bool Subscription::vouched(const fdds::SampleInfo& info, const wire::Message& sample) {
    std::vector<std::string> reports;
    if (binding_ == nullptr || binding_->vouches(dds::rtps::iHandle2GUID(info.publication_handle),
                                                 sample.source, topic_, reports)) {
        return true;
    }
    for (auto& report : reports) {
        delivery_.log(std::move(report));
    }
    return false;
}

void Subscription::count_missed(std::uint64_t more) {
    // Added before the flag is tested, so a report already queued includes it: 3 missed and then 1
    // more before the report runs make one call with 4. The count is never reset here, so the
    // handler gets a running total.
    missed_state_->count += more;
    if (missed_state_->report_queued.exchange(true)) {
        return;
    }
    delivery_.post([state = missed_state_] {
        // Cleared before the count is read: a miss added after the read then finds the flag down
        // and queues a report of its own. In the other order it could go untold.
        state->report_queued = false;
        state->handler(state->count.load());
    });
}

}  // namespace korvan
