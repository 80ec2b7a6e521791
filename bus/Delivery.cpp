#include "Delivery.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvan {
namespace {

// Lines waiting for a slow sink; past this they are only counted.
constexpr std::size_t kMaxQueuedLines = 10000;
constexpr std::size_t kForcedBatch = 64;
// After a handler has published, the thread keeps looking for the next item this long before it
// sleeps. A sleeping thread is woken through the scheduler, which on a virtual machine costs tens
// of microseconds each way; a round trip on the bus takes about a hundred, so an exchange of
// requests and answers finds the thread still awake. After anything else it sleeps at once: a
// stream of messages that are only taken in would otherwise keep it spinning without end.
constexpr std::chrono::microseconds kStayAwake{200};

// The state of the delivery thread this thread is, if it is one; compared, never dereferenced.
thread_local const void* running_delivery = nullptr;
// Set while this thread runs a handler that promised never to block (Delivery::run_here).
thread_local bool running_promised_handler = false;

void write_stderr(const std::string& line) {
    const std::string text = "korvan: " + line + "\n";
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written <= 0) {
            return;
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::string exception_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

struct Delivery::State {
    explicit State(LogSink log_sink, std::size_t messages, std::size_t bytes)
        : sink(std::move(log_sink)), max_messages(messages), max_bytes(bytes) {}

    struct Item {
        std::function<void()> task;  // empty for a log line
        std::string line;
        std::size_t bytes = 0;
        bool message = false;
    };

    // Called with the lock held. True when the thread sleeps and is to be woken, which the caller
    // does once it has let go of the lock: woken while the lock is still held, the thread would
    // only wait for it again, and be woken a second time.
    bool append(Item item) {
        queue.push_back(std::move(item));
        ++queued;
        return sleeping;
    }

    // A line the sink cannot take goes to stderr; nothing the sink throws ends delivery.
    void write_line(const std::string& text) {
        if (!sink) {
            return;
        }
        try {
            sink(text);
        } catch (...) {
            write_stderr(text + " (the log sink failed: " + exception_text() + ")");
        }
    }

    const LogSink sink;
    const std::size_t max_messages;
    const std::size_t max_bytes;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Item> queue;
    // The queue's length, readable without the lock while the thread stays awake.
    std::atomic<std::size_t> queued{0};
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t dropped_lines = 0;
    std::vector<Intake*> waiting;
    // While a handler waits on its own participant's readers, they take past the bounds.
    bool forcing = false;
    bool stopping = false;
    bool abandoned = false;
    bool finished = false;
    bool sleeping = false;
    // From taking an item off the queue until what it started is done.
    bool busy = false;
    std::thread::id thread_id;
    // Set by a publish on the delivery thread and only read there, so it needs no lock.
    bool answer_awaited = false;

    // Held while intakes are resumed, so that close_intake can wait for it.
    std::mutex intake_mutex;
    bool intake_closed = false;
};

Delivery::Delivery(LogSink sink, std::size_t max_messages, std::size_t max_bytes)
    : state_(std::make_shared<State>(std::move(sink), max_messages, max_bytes)) {
    std::thread thread([state = state_] { run(state); });
    pthread_setname_np(thread.native_handle(), "korvan-delivery");
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->thread_id = thread.get_id();
    }
    // The thread ends by itself once stopped; stop() waits for that without joining, so that it
    // can give up on a thread that never returns.
    thread.detach();
}

Delivery::~Delivery() {
    stop(std::chrono::milliseconds(0));
}

void Delivery::log(std::string line) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping && state_->finished) {
            return;
        }
        if (state_->lines >= kMaxQueuedLines) {
            ++state_->dropped_lines;
            return;
        }
        ++state_->lines;
        if (!state_->append({{}, std::move(line), 0, false})) {
            return;
        }
    }
    state_->wake.notify_one();
}

void Delivery::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->append({std::move(task), {}, 0, false})) {
            return;
        }
    }
    state_->wake.notify_one();
}

std::size_t Delivery::room(Intake& intake) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    if (s.forcing) {
        return kForcedBatch;
    }
    if (s.messages < s.max_messages && s.bytes < s.max_bytes) {
        // Past half the bytes, one at a time: a taken batch of large messages must not overshoot
        // by much.
        return s.bytes > s.max_bytes / 2 ? 1 : s.max_messages - s.messages;
    }
    if (std::find(s.waiting.begin(), s.waiting.end(), &intake) == s.waiting.end()) {
        s.waiting.push_back(&intake);
    }
    return 0;
}

std::size_t Delivery::room() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const State& s = *state_;
    if (s.messages < s.max_messages && s.bytes < s.max_bytes) {
        return s.bytes > s.max_bytes / 2 ? 1 : s.max_messages - s.messages;
    }
    return 0;
}

void Delivery::push(std::function<void()> deliver, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->messages;
        state_->bytes += bytes;
        if (!state_->append({std::move(deliver), {}, bytes, true})) {
            return;
        }
    }
    state_->wake.notify_one();
}

bool Delivery::on_delivery_thread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::this_thread::get_id() == state_->thread_id;
}

bool Delivery::idle() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.empty() && !state_->busy;
}

Delivery::Here::Here() {
    running_promised_handler = true;
}

Delivery::Here::~Here() {
    running_promised_handler = false;
}

bool Delivery::running_here() {
    return running_promised_handler;
}

// The sink runs on the delivery thread alone, so the line goes through the queue.
void Delivery::failed_here() {
    try {
        throw;
    } catch (const DeliveryFailure& failure) {
        log(std::string(failure.what()) + "; delivery goes on");
    } catch (...) {
        log("a handler failed: " + exception_text() + "; delivery goes on");
    }
}

void Delivery::published() {
    if (running_delivery == state_.get()) {
        state_->answer_awaited = true;
    }
}

void Delivery::flush(std::chrono::milliseconds patience) {
    if (on_delivery_thread()) {
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    const auto done = std::make_shared<Done>();
    post([done] {
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    done->changed.wait_for(lock, patience, [&] { return done->done; });
}

void Delivery::resume_waiting() {
    std::vector<Intake*> waiting;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        waiting.swap(state_->waiting);
    }
    if (waiting.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(state_->intake_mutex);
    if (state_->intake_closed) {
        return;
    }
    set_forcing(true);
    for (Intake* intake : waiting) {
        intake->resume();
    }
    set_forcing(false);
}

void Delivery::set_forcing(bool forcing) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->forcing = forcing;
}

void Delivery::close_intake() {
    std::lock_guard<std::mutex> lock(state_->intake_mutex);
    state_->intake_closed = true;
}

bool Delivery::stop(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_one();
    if (!state_->ended.wait_for(lock, patience, [this] { return state_->finished; })) {
        state_->abandoned = true;
        return false;
    }
    return true;
}

void Delivery::stay_awake(const State& state) {
    const auto until = std::chrono::steady_clock::now() + kStayAwake;
    while (state.queued.load(std::memory_order_relaxed) == 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

void Delivery::run(const std::shared_ptr<State>& state) {
    State& s = *state;
    running_delivery = state.get();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (s.queue.empty() && !s.stopping && std::exchange(s.answer_awaited, false)) {
            lock.unlock();
            stay_awake(s);
            lock.lock();
        }
        s.sleeping = true;
        s.wake.wait(lock, [&] { return !s.queue.empty() || s.stopping; });
        s.sleeping = false;
        if (s.abandoned || (s.stopping && s.queue.empty())) {
            break;
        }
        State::Item item = std::move(s.queue.front());
        s.queue.pop_front();
        s.busy = true;
        --s.queued;
        bool resume = false;
        if (item.message) {
            --s.messages;
            s.bytes -= item.bytes;
            resume = !s.waiting.empty() && s.messages <= s.max_messages / 2 &&
                     s.bytes <= s.max_bytes / 2;
        } else if (!item.task) {
            --s.lines;
        }
        lock.unlock();
        if (item.task) {
            try {
                item.task();
            } catch (const DeliveryFailure& failure) {
                s.write_line(std::string(failure.what()) + "; delivery goes on");
            } catch (...) {
                s.write_line("a handler failed: " + exception_text() + "; delivery goes on");
            }
        } else {
            s.write_line(item.line);
        }
        // What the item holds goes now, not when the queue is next used.
        item = State::Item();
        if (resume) {
            std::vector<Intake*> waiting;
            {
                std::lock_guard<std::mutex> relock(s.mutex);
                waiting.swap(s.waiting);
            }
            std::lock_guard<std::mutex> intake_lock(s.intake_mutex);
            if (!s.intake_closed) {
                for (Intake* intake : waiting) {
                    intake->resume();
                }
            }
        }
        lock.lock();
        if (s.dropped_lines > 0 && s.lines == 0 && !s.abandoned) {
            const std::size_t dropped = s.dropped_lines;
            s.dropped_lines = 0;
            lock.unlock();
            s.write_line(std::to_string(dropped) +
                         " log line(s) dropped while the log sink was behind");
            lock.lock();
        }
        s.busy = false;
    }
    s.finished = true;
    s.ended.notify_all();
}

}  // namespace korvan
