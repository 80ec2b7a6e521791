#include "LogBridge.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fastdds/dds/log/Log.hpp>

#include "Dump.hpp"

namespace korvan {
namespace {

using eprosima::fastdds::dds::Log;

struct Listeners {
    std::mutex mutex;
    std::map<int, LogLine> by_id;
    int next_id = 0;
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

class ForwardingConsumer : public eprosima::fastdds::dds::LogConsumer {
  public:
    void Consume(const Log::Entry& entry) override {
        const std::string line = std::string("Fast DDS ") + kind_text(entry.kind) + " [" +
                                 (entry.context.category ? entry.context.category : "") +
                                 "]: " + dump::escape_text(entry.message);
        Listeners& all = listeners();
        std::lock_guard<std::mutex> lock(all.mutex);
        for (auto& [id, listener] : all.by_id) {
            listener(line);
        }
    }
};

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
    return all.next_id++;
}

void unregister_log_listener(int id) {
    Log::Flush();
    Listeners& all = listeners();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_id.erase(id);
}

}  // namespace korvan
