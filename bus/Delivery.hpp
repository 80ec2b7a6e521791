// The thread that runs a participant's handlers, peer handlers and log sink. Fast DDS's threads
// (discovery, liveliness, acknowledgements, reception) only queue work for it, so a handler or an
// output that blocks holds back nothing but the readers of this participant; and those stop
// taking when the queue is full, leaving the rest in their histories, so that reliable flow
// control slows down only the writers that send to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <korvan/Types.hpp>

namespace korvan {

// Thrown by a queued task whose failure it already put into words.
class DeliveryFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Delivery {
  public:
    // A reader that stopped taking because the queue was full; it is resumed, on the delivery
    // thread, once the queue has drained to half.
    class Intake {
      public:
        virtual void resume() = 0;

      protected:
        ~Intake() = default;
    };

    Delivery(LogSink sink, std::size_t max_messages, std::size_t max_bytes);
    // Abandons the thread if stop() has not ended it.
    ~Delivery();

    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // From any thread, never waiting. Lines beyond a bound are counted, and the count is logged
    // once the sink has caught up.
    void log(std::string line);

    // Runs `task` on the delivery thread after what is queued; for rare events such as a peer
    // appearing, which are never refused.
    void post(std::function<void()> task);

    // How many messages `intake` may queue now; 0 when the queue is full, and then `intake` is
    // resumed once it has room.
    std::size_t room(Intake& intake);
    // The same without the promise, for readers that drop what does not fit.
    std::size_t room();

    // Queues one message's delivery; `bytes` is what it holds in memory.
    void push(std::function<void()> deliver, std::size_t bytes);

    bool on_delivery_thread() const;

    // True when nothing is queued for the delivery thread or running on it, so that a message
    // handled now on the calling thread keeps its place among everything the thread runs: no log
    // line or message that came before it is still to be written or handled.
    bool idle() const;

    // Runs `deliver`, a handler that promised never to block, on the calling thread; what it
    // throws is logged as the delivery thread would log it.
    template <typename Deliver>
    void run_here(Deliver& deliver) {
        const Here here;
        try {
            deliver();
        } catch (...) {
            failed_here();
        }
    }

    // True on a thread inside run_here, for any participant: the handler there may call nothing
    // of the bus that waits.
    static bool running_here();

    // Told by a publish: on the delivery thread it means that a handler sent something, whose
    // answer may be back within a round trip, so the thread looks for it awhile before it
    // sleeps. A thread that only consumes sleeps at once and costs nothing between messages.
    void published();

    // Waits, at most `patience`, until what is queued now has run; at once on the delivery thread.
    // A caller told of a failure finds its line already in the sink.
    void flush(std::chrono::milliseconds patience);

    // A handler that publishes may wait for its own participant's readers: they are resumed here,
    // on the delivery thread, whether or not the queue has drained.
    void resume_waiting();

    // No intake is resumed once this returns; its readers are about to be deleted.
    void close_intake();

    // Runs what is queued and ends the thread, waiting at most `patience`; a thread still busy
    // then (in a handler or a sink that blocks) is abandoned: it runs nothing more, and what it
    // touches stays alive until it returns. True when the thread ended.
    bool stop(std::chrono::milliseconds patience);

  private:
    struct State;
    // Marks the thread as running a handler that promised never to block, while it lives.
    class Here {
      public:
        Here();
        ~Here();
        Here(const Here&) = delete;
        Here& operator=(const Here&) = delete;
    };
    void failed_here();
    void set_forcing(bool forcing);
    static void run(const std::shared_ptr<State>& state);
    static void stay_awake(const State& state);

    std::shared_ptr<State> state_;
};

}  // namespace korvan
