#include "Writer.hpp"

#include <algorithm>
#include <thread>

#include "Qos.hpp"

namespace korvan {

namespace fdds = eprosima::fastdds::dds;

namespace {

// Local discovery completes in tens of milliseconds; see wait_for_discovery_to_settle.
constexpr std::chrono::milliseconds kDiscoveryWindow{500};
constexpr std::chrono::milliseconds kDiscoveryQuiet{50};
// On an authenticated bus a subscriber matches only after the handshake, some hundreds of
// milliseconds more, and its side may still be taking this writer's keys when it does: a sample
// sent before they arrive is dropped ("No key material yet") and never repaired.
constexpr std::chrono::milliseconds kSecureDiscoveryWindow{5000};
constexpr std::chrono::milliseconds kSecureDiscoveryQuiet{200};
// Between the attempts of a write that Fast DDS gave up early.
const dds::Duration kRetryWait(0, 1'000'000);

}  // namespace

Writer::Writer(const dds::rtps::GuidPrefix_t& own, bool secure, const Discovery& discovery,
               Changes& changes, const RemoteReaders& readers, StallGuard::Named let_go)
    : audience(discovery),
      own_(own),
      changes_(changes),
      window_(secure ? kSecureDiscoveryWindow : kDiscoveryWindow),
      quiet_(secure ? kSecureDiscoveryQuiet : kDiscoveryQuiet),
      guard_(
          readers, [this](const dds::rtps::GUID_t& reader, int change) { count(reader, change); },
          std::move(let_go)) {}

void Writer::adopt() {
    guard_.adopt(*writer);
}

void Writer::on_publication_matched(fdds::DataWriter*,
                                    const fdds::PublicationMatchedStatus& status) {
    const auto reader = dds::rtps::iHandle2GUID(status.last_subscription_handle);
    if (reader.guidPrefix != own_) {
        guard_.matched(reader, status.current_count_change);
    }
    changes_.notify();
}

void Writer::count(const dds::rtps::GUID_t& reader, int change) {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ += change;
    last_change_ = std::chrono::steady_clock::now();
    audience.matched(reader, change);
    changes_.notify();
}

void Writer::let_go_of_stalled() {
    guard_.let_go_of_stalled(std::chrono::steady_clock::now());
}

Acknowledgement Writer::wait_for_delivery_to(const std::string& dest,
                                             std::chrono::milliseconds timeout,
                                             const std::function<bool()>& give_up,
                                             const std::function<void()>& before_attempt) {
    const std::uint64_t written = guard_.last_written();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        before_attempt();
        let_go_of_stalled();
        // A subscription of dest that went, or was let go, took messages with it.
        const auto readers = audience.readers_from_start(dest);
        if (readers.empty()) {
            return Acknowledgement::no_addressee;
        }
        if (guard_.all_have(readers, written)) {
            return Acknowledgement::acknowledged;
        }
        if (std::chrono::steady_clock::now() >= deadline || give_up()) {
            return Acknowledgement::timed_out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool Writer::acknowledged_by(const std::vector<dds::rtps::GUID_t>& readers) {
    if (!follows_each_reader()) {
        return writer->wait_for_acknowledgments(dds::Duration(0, 0)) == dds::kOk;
    }
    return guard_.all_have(readers, guard_.last_written());
}

std::chrono::milliseconds Writer::left_of(std::chrono::milliseconds period) const {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - created_);
    return passed < period ? period - passed : std::chrono::milliseconds(0);
}

bool Writer::wait_for_addressee(const std::string& dest, std::chrono::milliseconds timeout,
                                const Cancellation& stop) {
    bool reached = false;
    changes_.wait_until(std::chrono::steady_clock::now() + timeout, [&] {
        reached = audience.reaches(dest);
        return reached || stop.requested();
    });
    return reached;
}

std::size_t Writer::remote_subscribers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_ > 0 ? static_cast<std::size_t>(remote_) : 0;
}

bool Writer::wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout,
                                  const Cancellation& stop) {
    bool reached = false;
    changes_.wait_until(std::chrono::steady_clock::now() + timeout, [&] {
        reached = remote_subscribers() >= count;
        return reached || stop.requested();
    });
    return reached;
}

void Writer::wait_for_discovery_to_settle() {
    const auto deadline = created_ + window_;
    for (;;) {
        const std::uint64_t seen = changes_.count();
        auto wake = deadline;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (remote_ > 0 && now - last_change_ >= quiet_)) {
                return;
            }
            if (remote_ > 0) {
                wake = std::min(deadline, last_change_ + quiet_);
            }
        }
        changes_.wait_past(seen, wake);
    }
}

// A full history makes Fast DDS 2.9's write wait for acknowledgements, but under a burst it can
// give up long before max_blocking_time, and 3.1's gives up at once; the sample was not taken
// then, so it is offered again until the whole wait is spent.
dds::ReturnCode Writer::write(wire::MessageView& message, const std::function<bool()>& give_up,
                              const std::function<void()>& before_attempt) {
    const auto deadline = std::chrono::steady_clock::now() + qos::kPublishPatience;
    for (;;) {
        before_attempt();
        guard_.match_again_those_due(std::chrono::steady_clock::now());
        const dds::ReturnCode result = writer->write(&message, dds::rtps::c_InstanceHandle_Unknown);
        if (!dds::history_full(result)) {
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline || give_up()) {
            return dds::kTimeout;
        }
        let_go_of_stalled();
        // Room comes with acknowledgements; this returns as soon as they are all in.
        writer->wait_for_acknowledgments(kRetryWait);
    }
}

std::string return_code_text(const dds::ReturnCode& code) {
    static const std::pair<dds::ReturnCode, const char*> kTexts[] = {
        {dds::kOk, "ok"},
        {dds::kTimeout, "timed out waiting for subscribers to catch up"},
        {dds::kOutOfResources, "out of resources"},
        {dds::kBadParameter, "bad parameter"},
        {dds::kNotEnabled, "not enabled"},
        {dds::kPreconditionNotMet, "precondition not met"},
        {dds::kIllegalOperation, "illegal operation"},
    };
    for (const auto& [known, text] : kTexts) {
        if (code == known) {
            return text;
        }
    }
    return "error code " + std::to_string(dds::code_of(code));
}

}  // namespace korvan
