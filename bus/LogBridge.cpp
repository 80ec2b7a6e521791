#include "LogBridge.hpp"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Dump.hpp"
#include "FastDds.hpp"
#include "LineLimiter.hpp"

namespace korvan {
namespace {

using eprosima::fastdds::dds::Log;
using Clock = LineLimiter::Clock;

// How often the summaries of windows that have ended are handed on, so a flood that stops is
// still counted within about a second of its window's end, not at the next line.
constexpr std::chrono::seconds kSummaryTick{1};

struct Listeners {
    std::mutex mutex;
    std::map<int, LogLine> by_id;
    int next_id = 0;
    LineLimiter limiter;
    bool ticking = false;
    std::condition_variable tick;
    int collecting = 0;
    std::vector<std::string> collected;

    void hand_on(const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            for (auto& [id, listener] : by_id) {
                listener(line);
            }
        }
    }
};

// Never destroyed: Fast DDS's logging thread may still run while statics are torn down.
Listeners& listeners() {
    static auto* instance = new Listeners();
    return *instance;
}

const char* kind_text(Log::Kind kind) {
    switch (kind) {
        case Log::Kind::Error:
            return "error";
        case Log::Kind::Warning:
            return "warning";
        default:
            return "info";
    }
}

// A writer in one destination's partition and a subscription of another's do not match: that is
// how messages are kept from those they are not for (Partitions.hpp), and Fast DDS warns of it
// for every such pair.
bool partitions_differ(const Log::Entry& entry) {
    static const std::string kDifferentPartitions = "): Different Partitions";
    const std::string& message = entry.message;
    return entry.kind == Log::Kind::Warning && message.size() >= kDifferentPartitions.size() &&
           message.compare(message.size() - kDifferentPartitions.size(),
                           kDifferentPartitions.size(), kDifferentPartitions) == 0;
}

class ForwardingConsumer : public eprosima::fastdds::dds::LogConsumer {
  public:
    void Consume(const Log::Entry& entry) override {
        if (partitions_differ(entry)) {
            return;
        }
        const std::string line = std::string("Fast DDS ") + kind_text(entry.kind) + " [" +
                                 (entry.context.category ? entry.context.category : "") +
                                 "]: " + dump::escape_text(entry.message);
        Listeners& all = listeners();
        std::lock_guard<std::mutex> lock(all.mutex);
        if (all.collecting > 0 && entry.kind == Log::Kind::Error) {
            all.collected.push_back(line);
            return;
        }
        all.hand_on(all.limiter.admit(line, Clock::now()));
    }
};

// Runs while anyone listens, and ends by itself once the last listener has gone.
void tick_summaries() {
    pthread_setname_np(pthread_self(), "korvan-log");
    Listeners& all = listeners();
    std::unique_lock<std::mutex> lock(all.mutex);
    while (!all.by_id.empty()) {
        all.tick.wait_for(lock, kSummaryTick);
        all.hand_on(all.limiter.expire(Clock::now()));
    }
    all.ticking = false;
}

}  // namespace

int register_log_listener(LogLine listener) {
    // Outside the listeners' lock: Fast DDS's logging thread takes that lock in Consume while
    // holding its own, so taking Fast DDS's under ours would be the opposite order.
    static std::once_flag installed;
    std::call_once(installed, [] {
        Log::ClearConsumers();
        Log::RegisterConsumer(std::make_unique<ForwardingConsumer>());
        Log::SetVerbosity(Log::Kind::Warning);
    });
    Listeners& all = listeners();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_id.emplace(all.next_id, std::move(listener));
    if (!all.ticking) {
        all.ticking = true;
        std::thread(tick_summaries).detach();
    }
    return all.next_id++;
}

void unregister_log_listener(int id) {
    Log::Flush();
    Listeners& all = listeners();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (all.by_id.size() == 1 && all.by_id.count(id) > 0) {
        all.hand_on(all.limiter.flush(Clock::now()));
    }
    all.by_id.erase(id);
    all.tick.notify_all();
}

std::vector<std::string> collect_log_errors(const std::function<void()>& during) {
    Listeners& all = listeners();
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        ++all.collecting;
    }
    struct Done {
        Listeners& all;
        ~Done() {
            std::lock_guard<std::mutex> lock(all.mutex);
            if (--all.collecting == 0) {
                all.collected.clear();
            }
        }
    };
    std::vector<std::string> errors;
    {
        Done done{all};
        during();
        // What was logged is consumed on Fast DDS's own thread; this waits for it.
        Log::Flush();
        std::lock_guard<std::mutex> lock(all.mutex);
        errors.swap(all.collected);
    }
    return errors;
}

}  // namespace korvan
