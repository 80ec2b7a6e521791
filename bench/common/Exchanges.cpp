#include "Exchanges.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Child.hpp"
#include "Options.hpp"
#include "ProcessStats.hpp"
#include "Report.hpp"
#include "Stats.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "Bench";
// Names as long as the services' own (Gnss_Hardware_Service), past std::string's short-text
// buffer, so texts cost what they cost on the real bus.
const std::string kDriver = "Bench_Driver_Service";
const std::string kPartner = "Bench_Partner_Service";
// Addressed to no one: the partner's filter drops it, so publish-cost times the writer alone.
const std::string kNobody = "Bench_Nobody_Service";
// The one a flood is addressed to while another subscriber of the topic looks on.
const std::string kAddressee = "Bench_Addressee_Service";

constexpr auto kPartnerTimeout = 10s;
constexpr auto kReplyTimeout = 60s;

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// "ours" is the form Korvan evaluates itself; "sql" names the value through a parameter, which
// Korvan (and the raw baseline, which chooses the same way) hands to Fast DDS's SQL filter.
PeerSettings settings_for(std::uint32_t domain, const std::string& name,
                          const std::string& filter_kind) {
    PeerSettings settings;
    settings.domain = domain;
    settings.name = name;
    settings.topic = kTopic;
    if (filter_kind == "sql") {
        settings.filter = "dest = %0";
        settings.params = {"'" + name + "'"};
    } else if (filter_kind == "ours") {
        settings.filter = "dest = '" + name + "'";
    } else {
        throw std::invalid_argument("unknown filter kind " + filter_kind);
    }
    return settings;
}

void put_sequence(std::vector<std::uint8_t>& payload, std::uint32_t sequence) {
    if (payload.size() >= sizeof sequence) {
        std::memcpy(payload.data(), &sequence, sizeof sequence);
    }
}

std::uint32_t sequence_in(const Incoming& message) {
    std::uint32_t sequence = 0;
    if (message.size >= sizeof sequence) {
        std::memcpy(&sequence, message.data, sizeof sequence);
    }
    return sequence;
}

struct CountReport {
    std::uint64_t received = 0;
    std::uint64_t out_of_order = 0;
};

// The other end of every exchange: answers greetings and pings, counts streamed data and reports
// the count when the stream is done.
class Partner {
  public:
    Partner(const PeerMaker& make_peer, const PeerSettings& settings) {
        peer_ = make_peer(settings, [this](const Incoming& message) { on_message(message); });
        ready_ = true;
    }

  private:
    void on_message(const Incoming& message) {
        if (!ready_) {
            return;  // a greeting that came before the peer was made; the driver greets again
        }
        const std::string source(message.source);
        if (message.type == "ping") {
            peer_->send(source, "pong", message.data, message.size);
        } else if (message.type == "data") {
            count(message);
        } else if (message.type == "done") {
            report_to(source);
        } else if (message.type == "hello") {
            // The greeting's number comes back with the answer.
            peer_->send(source, "hello-back", message.data, message.size);
        } else if (message.type == "burst" && message.size == sizeof(std::uint32_t)) {
            burst_to(source, sequence_in(message));
        }
    }

    // Publishes `count` messages from inside the handler, more than the writer's history holds,
    // so the handler waits for acknowledgements that the bus must take in meanwhile.
    void burst_to(const std::string& source, std::uint32_t count) {
        std::vector<std::uint8_t> payload(sizeof count);
        for (std::uint32_t i = 0; i < count; ++i) {
            put_sequence(payload, i);
            peer_->send(source, "burst-data", payload.data(), payload.size());
        }
    }

    void count(const Incoming& message) {
        if (message.size >= sizeof(std::uint32_t) && sequence_in(message) != report_.received) {
            ++report_.out_of_order;
        }
        ++report_.received;
    }

    void report_to(const std::string& source) {
        const CountReport report = report_;
        report_ = CountReport{};
        peer_->send(source, "count", reinterpret_cast<const std::uint8_t*>(&report), sizeof report);
    }

    std::unique_ptr<Peer> peer_;
    std::atomic<bool> ready_{false};
    CountReport report_;
};

struct StreamResult {
    std::uint64_t sent = 0;
    CountReport report;
    double seconds = 0;
};

// The measuring end. Round trips are driven from the receiving thread, as ddsperf's ping does:
// each pong sends the next ping at once, so no thread wake-up is timed.
class Driver {
  public:
    Driver(const PeerMaker& make_peer, std::uint32_t domain, bool partitions = false) {
        PeerSettings settings = settings_for(domain, kDriver, "ours");
        settings.partitions = partitions;
        settings.destinations = {kPartner, kAddressee};
        peer_ = make_peer(settings, [this](const Incoming& message) { on_message(message); });
    }

    // Greets until the partner (or another peer of that name) answers, so both directions are
    // matched before any timing.
    void greet_partner(const std::string& partner = kPartner) {
        if (!peer_->wait_for_partner(kPartnerTimeout)) {
            throw std::runtime_error("the partner's subscription did not match");
        }
        const auto deadline = Clock::now() + kPartnerTimeout;
        const std::uint32_t first = send_greeting(partner);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!changed_.wait_for(lock, 100ms, [&] { return answered(partner, first); })) {
            if (Clock::now() >= deadline) {
                throw std::runtime_error(partner + " did not answer");
            }
            lock.unlock();
            send_greeting(partner);
            lock.lock();
        }
    }

    // Returns once the partner (or another peer of that name) has answered a greeting sent now,
    // and so has dealt with every message sent before it. Greetings are numbered, so a late
    // answer to an earlier one does not count.
    void catch_up_with_partner(Clock::duration timeout, const std::string& partner = kPartner) {
        const std::uint32_t greeting = send_greeting(partner);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return answered(partner, greeting); })) {
            throw std::runtime_error(partner + " did not catch up");
        }
    }

    Summary round_trips(std::size_t size, std::size_t count, Clock::duration budget) {
        ping_payload_.assign(size, 0x5A);
        std::vector<double> samples;
        samples.reserve(count);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            samples_ = &samples;
            wanted_ = count;
            deadline_ = Clock::now() + budget;
            pinging_ = true;
        }
        send_ping();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, budget + kReplyTimeout, [this] { return !pinging_; })) {
            throw std::runtime_error("a pong did not come back");
        }
        return summarize(samples);
    }

    StreamResult stream(std::size_t size, Clock::duration length) {
        std::vector<std::uint8_t> payload(size, 0xA5);
        StreamResult result;
        const auto start = Clock::now();
        for (const auto end = start + length; Clock::now() < end; ++result.sent) {
            put_sequence(payload, static_cast<std::uint32_t>(result.sent));
            peer_->send(kPartner, "data", payload.data(), payload.size());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            report_.reset();
        }
        peer_->send(kPartner, "done", nullptr, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kReplyTimeout, [this] { return report_.has_value(); })) {
            throw std::runtime_error("the partner did not report its count");
        }
        result.report = *report_;
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result;
    }

    // Asks the partner for `count` messages sent from inside its handler; how many came within
    // `timeout`, and how long they took.
    std::pair<std::uint32_t, double> burst(std::uint32_t count, Clock::duration timeout) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            burst_received_ = 0;
            burst_wanted_ = count;
        }
        const auto start = Clock::now();
        std::vector<std::uint8_t> request(sizeof count);
        put_sequence(request, count);
        peer_->send(kPartner, "burst", request.data(), request.size());
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return burst_received_ >= count; });
        return {burst_received_, std::chrono::duration<double>(Clock::now() - start).count()};
    }

    Summary publish_times(std::size_t size, std::size_t count, Clock::duration budget) {
        std::vector<std::uint8_t> payload(size, 0xA5);
        std::vector<double> samples;
        samples.reserve(count);
        for (const auto end = Clock::now() + budget; samples.size() < count;) {
            const auto before = Clock::now();
            peer_->send(kNobody, "data", payload.data(), payload.size());
            const auto after = Clock::now();
            samples.push_back(microseconds(after - before));
            if (after >= end) {
                break;
            }
        }
        return summarize(samples);
    }

    Peer& peer() { return *peer_; }

  private:
    void on_message(const Incoming& message) {
        if (message.type == "pong") {
            on_pong(message);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (message.type == "burst-data") {
            if (++burst_received_ < burst_wanted_) {
                return;
            }
        } else if (message.type == "hello-back") {
            auto& answer = answers_[std::string(message.source)];
            answer = std::max(answer, sequence_in(message));
        } else if (message.type == "count" && message.size == sizeof(CountReport)) {
            CountReport report;
            std::memcpy(&report, message.data, sizeof report);
            report_ = report;
        }
        changed_.notify_all();
    }

    std::uint32_t send_greeting(const std::string& partner) {
        std::vector<std::uint8_t> number(sizeof(std::uint32_t));
        std::uint32_t greeting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            greeting = ++greetings_;
        }
        put_sequence(number, greeting);
        peer_->send(partner, "hello", number.data(), number.size());
        return greeting;
    }

    // Called with the mutex held.
    bool answered(const std::string& partner, std::uint32_t greeting) const {
        const auto found = answers_.find(partner);
        return found != answers_.end() && found->second >= greeting;
    }

    void send_ping() {
        sent_at_ = Clock::now();
        peer_->send(kPartner, "ping", ping_payload_.data(), ping_payload_.size());
    }

    void on_pong(const Incoming& message) {
        const auto now = Clock::now();
        if (!pinging_ || message.size != ping_payload_.size()) {
            return;
        }
        samples_->push_back(microseconds(now - sent_at_));
        if (samples_->size() < wanted_ && now < deadline_) {
            send_ping();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        pinging_ = false;
        changed_.notify_all();
    }

    std::unique_ptr<Peer> peer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // The greetings sent, and the latest each peer answered.
    std::uint32_t greetings_ = 0;
    std::map<std::string, std::uint32_t> answers_;
    std::optional<CountReport> report_;
    std::uint32_t burst_received_ = 0;
    std::uint32_t burst_wanted_ = 0;

    // Round-trip state: set before the first ping, then touched only by the receiving thread
    // until it clears pinging_ under the mutex.
    std::atomic<bool> pinging_{false};
    std::vector<std::uint8_t> ping_payload_;
    std::vector<double>* samples_ = nullptr;
    std::size_t wanted_ = 0;
    Clock::time_point deadline_;
    Clock::time_point sent_at_;
};

// The bus domain the command line names. Only the flood and its partner go on domain 0, the
// service's, to measure the service; the benchmarks of the layer keep to their own domains.
std::uint32_t domain_of(const Options& options) {
    const double domain = options.number("domain", -1);
    const bool service_domain_allowed = options.mode() == "flood" || options.mode() == "partner";
    if (domain > 232 || domain < (service_domain_allowed ? 0 : 1)) {
        throw std::invalid_argument("--domain must be 1..232 (0 only for flood and partner)");
    }
    return static_cast<std::uint32_t>(domain);
}

std::unique_ptr<Child> start_partner(const Options& options, const std::string& filter_kind,
                                     const std::string& name = kPartner) {
    // On a secured bus the partner needs an identity of its own: a source is accepted only from
    // the participant whose certificate bears its name.
    std::vector<std::string> env;
    if (const char* profile = std::getenv("KORVAN_BENCH_PARTNER_PROFILE")) {
        // Fast DDS 2 reads the one name, Fast DDS 3 the other.
        env.push_back(std::string("FASTRTPS_DEFAULT_PROFILES_FILE=") + profile);
        env.push_back(std::string("FASTDDS_DEFAULT_PROFILES_FILE=") + profile);
    }
    return std::make_unique<Child>(
        own_executable(),
        std::vector<std::string>{"partner", "--domain", std::to_string(domain_of(options)),
                                 "--filter", filter_kind, "--seconds", "900", "--name", name,
                                 "--partitions", options.text("partitions", "0")},
        Child::Output::inherit, env);
}

Clock::duration seconds_option(const Options& options, double fallback) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.number("seconds", fallback)));
}

int run_round_trips(const Options& options, const std::string& system, const PeerMaker& make) {
    const auto partner = start_partner(options, "ours");
    Driver driver(make, domain_of(options));
    driver.greet_partner();
    const auto count = static_cast<std::size_t>(options.number("count", 10000));
    const auto budget = seconds_option(options, 3);
    Report report("Round trip, " + system + " (publish, filtered delivery, publish back; us)",
                  {"system", "payload_bytes", "round_trips", "median_us", "p99_us", "mean_us"},
                  options.text("csv", ""));
    for (const std::size_t size : options.sizes("sizes", "4,1K,64K,1M")) {
        driver.round_trips(size, std::max<std::size_t>(count / 10, 1), budget / 10);
        const Summary summary = driver.round_trips(size, count, budget);
        report.add({system, std::to_string(size), std::to_string(summary.count),
                    fixed(summary.median, 1), fixed(summary.p99, 1), fixed(summary.mean, 1)});
    }
    report.print();
    return 0;
}

int run_throughput(const Options& options, const std::string& system, const PeerMaker& make) {
    const auto partner = start_partner(options, "ours");
    Driver driver(make, domain_of(options));
    driver.greet_partner();
    const auto length = seconds_option(options, 3);
    Report report(
        "Throughput, " + system + " (one publisher to one filtered subscriber, reliable)",
        {"system", "payload_bytes", "messages", "seconds", "messages_per_s", "mb_per_s", "lost",
         "out_of_order", "sender_cpu_us_per_message", "receiver_cpu_us_per_message"},
        options.text("csv", ""));
    int status = 0;
    for (const std::size_t size : options.sizes("sizes", "4,1K,64K")) {
        driver.stream(size, length / 10);
        const double sender_before = cpu_seconds(getpid());
        const double receiver_before = cpu_seconds(partner->pid());
        const StreamResult result = driver.stream(size, length);
        const double sender_cpu = cpu_seconds(getpid()) - sender_before;
        const double receiver_cpu = cpu_seconds(partner->pid()) - receiver_before;
        const double delivered =
            static_cast<double>(std::max<std::uint64_t>(result.report.received, 1));
        const double rate = result.report.received / result.seconds;
        const std::uint64_t lost = result.sent - result.report.received;
        if (lost != 0 || result.report.out_of_order != 0) {
            status = 1;
        }
        report.add({system, std::to_string(size), std::to_string(result.report.received),
                    fixed(result.seconds, 2), fixed(rate, 0), fixed(rate * size / 1e6, 1),
                    std::to_string(lost), std::to_string(result.report.out_of_order),
                    fixed(sender_cpu * 1e6 / delivered, 2),
                    fixed(receiver_cpu * 1e6 / delivered, 2)});
    }
    report.print();
    return status;
}

// A size at which the subscriber would take longer than this for one message, judged from the
// size before it as if its cost grew with the square of the payload, is left out: Fast DDS's SQL
// filter nearly does.
constexpr double kLongestMessageSeconds = 5;

struct PublishCost {
    Summary publish;
    // CPU time the subscriber's process spent per message its filter dropped.
    double subscriber_cpu_us = 0;
};

// Publishes up to `count` messages the partner's filter drops, within `budget`, timing each
// publish and reading the partner's CPU time before and after it has dealt with them all.
PublishCost measure_publish_cost(Driver& driver, const Child* partner, std::size_t size,
                                 std::size_t count, Clock::duration budget) {
    const auto catch_up = [&] {
        if (partner) {
            driver.catch_up_with_partner(kReplyTimeout);
        }
    };
    driver.publish_times(size, std::min<std::size_t>(3, count), budget / 10);
    catch_up();
    const double cpu_before = partner ? cpu_seconds(partner->pid()) : 0;
    PublishCost cost;
    cost.publish = driver.publish_times(size, count, budget);
    catch_up();
    if (partner && cost.publish.count > 0) {
        cost.subscriber_cpu_us =
            (cpu_seconds(partner->pid()) - cpu_before) * 1e6 / cost.publish.count;
    }
    return cost;
}

int run_publish_cost(const Options& options, const std::string& system, const PeerMaker& make) {
    const auto count = static_cast<std::size_t>(options.number("count", 2000));
    const auto budget = seconds_option(options, 1);
    const double budget_us = std::chrono::duration<double, std::micro>(budget).count();
    Report report("Publish cost, " + system +
                      " (messages a subscriber's filter drops: publish time and the "
                      "subscriber's CPU per message; us)",
                  {"system", "subscriber_filter", "payload_bytes", "publishes", "median_us",
                   "p99_us", "subscriber_cpu_us"},
                  options.text("csv", ""));
    std::istringstream filters(options.text("filters", "none,ours,sql"));
    for (std::string filter; std::getline(filters, filter, ',');) {
        const auto partner = filter == "none" ? nullptr : start_partner(options, filter);
        Driver driver(make, domain_of(options));
        if (partner) {
            driver.greet_partner();
        }
        double previous_us = 0;
        std::size_t previous_size = 1;
        for (const std::size_t size : options.sizes("sizes", "4,1K,16K,64K,256K,1M")) {
            const double growth = static_cast<double>(size) / previous_size;
            if (previous_us * growth * growth > kLongestMessageSeconds * 1e6) {
                report.add({system, filter, std::to_string(size), "0", "", "", ""});
                continue;
            }
            // A slow subscriber gets no more messages than it can deal with in the budget.
            const double estimate_us = previous_us * growth;
            const std::size_t affordable =
                estimate_us > 0 ? static_cast<std::size_t>(budget_us / estimate_us) : count;
            const PublishCost cost = measure_publish_cost(
                driver, partner.get(), size, std::clamp<std::size_t>(affordable, 1, count), budget);
            report.add({system, filter, std::to_string(size), std::to_string(cost.publish.count),
                        fixed(cost.publish.median, 2), fixed(cost.publish.p99, 2),
                        partner ? fixed(cost.subscriber_cpu_us, 2) : ""});
            previous_us = cost.subscriber_cpu_us;
            previous_size = size;
        }
    }
    report.print();
    return 0;
}

// Sends `rate` messages a second to `dest` for `length`, or as many as the bus takes if fewer.
std::uint64_t paced_flood(Peer& peer, const std::string& dest, double rate, Clock::duration length,
                          std::size_t size) {
    std::vector<std::uint8_t> payload(size, 0x11);
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    for (auto now = start; now - start < length; now = Clock::now()) {
        // Sends what is due by now, then sleeps until the next message is due.
        const auto due = static_cast<std::uint64_t>(microseconds(now - start) * rate / 1e6);
        for (; sent < due; ++sent) {
            put_sequence(payload, static_cast<std::uint32_t>(sent));
            peer.send(dest, "data", payload.data(), payload.size());
        }
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(static_cast<std::int64_t>((sent + 1) * 1e6 / rate)));
    }
    return sent;
}

// What traffic addressed to another costs a subscriber: a flood to the addressee while a
// bystander, subscribed to the same topic with a filter for its own name, is measured (CPU time
// of its process per message, and per second), beside the addressee's own cost.
int run_unaddressed(const Options& options, const std::string& system, const PeerMaker& make) {
    const auto bystander = start_partner(options, "ours");
    const auto receiver = start_partner(options, "ours", kAddressee);
    Driver driver(make, domain_of(options), options.number("partitions", 0) != 0);
    driver.greet_partner();
    driver.greet_partner(kAddressee);
    const double rate = options.number("rate", 20000);
    const auto length = seconds_option(options, 5);
    const auto size = static_cast<std::size_t>(options.number("size", 4));
    Report report(
        "Unaddressed traffic, " + system + " (a flood to another subscriber: the bystander's CPU)",
        {"system", "payload_bytes", "rate_asked", "messages", "messages_per_s",
         "bystander_cpu_us_per_message", "bystander_cpu_ms_per_s", "addressee_cpu_us_per_message",
         "addressee_cpu_ms_per_s"},
        options.text("csv", ""));
    const double bystander_before = cpu_seconds(bystander->pid());
    const double receiver_before = cpu_seconds(receiver->pid());
    const auto start = Clock::now();
    const std::uint64_t sent = paced_flood(driver.peer(), kAddressee, rate, length, size);
    driver.catch_up_with_partner(kReplyTimeout, kAddressee);
    driver.catch_up_with_partner(kReplyTimeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double bystander_cpu = cpu_seconds(bystander->pid()) - bystander_before;
    const double receiver_cpu = cpu_seconds(receiver->pid()) - receiver_before;
    const double messages = static_cast<double>(std::max<std::uint64_t>(sent, 1));
    report.add({system, std::to_string(size), fixed(rate, 0), std::to_string(sent),
                fixed(sent / seconds, 0), fixed(bystander_cpu * 1e6 / messages, 2),
                fixed(bystander_cpu * 1e3 / seconds, 1), fixed(receiver_cpu * 1e6 / messages, 2),
                fixed(receiver_cpu * 1e3 / seconds, 1)});
    report.print();
    return 0;
}

// A handler that publishes more messages than the writer's history holds: Fast DDS 2.9.1 then
// waits, in the handler, for acknowledgements that only the thread running the handler can take
// in, so it never completes unless the handler runs on a thread of its own.
int run_handler_burst(const Options& options, const std::string& system, const PeerMaker& make) {
    const auto partner = start_partner(options, "ours");
    Driver driver(make, domain_of(options));
    driver.greet_partner();
    const auto count = static_cast<std::uint32_t>(options.number("count", 5000));
    const auto [received, seconds] = driver.burst(count, seconds_option(options, 10));
    Report report(
        "Publishing from a handler, " + system + " (more messages than the writer's history holds)",
        {"system", "messages", "received", "completed", "seconds"}, options.text("csv", ""));
    report.add({system, std::to_string(count), std::to_string(received),
                received >= count ? "yes" : "no", fixed(seconds, 2)});
    report.print();
    return 0;
}

int run_flood(const Options& options, const PeerMaker& make) {
    auto settings = settings_for(domain_of(options), "flooder", "ours");
    settings.topic = options.text("topic", kTopic);
    auto peer = make(settings, [](const Incoming&) {});
    if (!peer->wait_for_partner(kPartnerTimeout)) {
        throw std::runtime_error("no subscription on the bus to flood");
    }
    const std::string dest = options.text("dest", "Other_Service");
    const auto start = Clock::now();
    const std::uint64_t sent =
        paced_flood(*peer, dest, options.number("rate", 50000), seconds_option(options, 10),
                    static_cast<std::size_t>(options.number("size", 4)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "flooded " << sent << " messages to " << dest << " in " << fixed(seconds, 2)
              << " s: " << fixed(sent / seconds, 0) << " messages/s" << std::endl;
    return 0;
}

// Serves until SIGTERM or SIGINT, or until the time limit, whichever comes first.
int run_partner(const Options& options, const PeerMaker& make) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    PeerSettings settings = settings_for(domain_of(options), options.text("name", kPartner),
                                         options.text("filter", "ours"));
    settings.topic = options.text("topic", kTopic);
    settings.partitions = options.number("partitions", 0) != 0;
    settings.destinations = {kDriver};
    Partner partner(make, settings);
    const double seconds = options.number("seconds", 60);
    timespec limit{static_cast<time_t>(seconds), 0};
    sigtimedwait(&stop, nullptr, &limit);
    return 0;
}

}  // namespace

int run_bus_benchmark(int argc, char** argv, const std::string& default_system,
                      const PeerMaker& make_peer) {
    try {
        const Options options(argc, argv);
        const std::string& mode = options.mode();
        // Rows of one system run under other settings (transports, delays) carry their own name.
        const std::string system = options.text("system", default_system);
        if (mode == "roundtrip") {
            return run_round_trips(options, system, make_peer);
        }
        if (mode == "throughput") {
            return run_throughput(options, system, make_peer);
        }
        if (mode == "publish-cost") {
            return run_publish_cost(options, system, make_peer);
        }
        if (mode == "handler-burst") {
            return run_handler_burst(options, system, make_peer);
        }
        if (mode == "unaddressed") {
            return run_unaddressed(options, system, make_peer);
        }
        if (mode == "flood") {
            return run_flood(options, make_peer);
        }
        if (mode == "partner") {
            return run_partner(options, make_peer);
        }
        std::cerr << "usage: " << options.program()
                  << " roundtrip|throughput|publish-cost|unaddressed|handler-burst|flood|partner "
                     "--domain D"
                     " [...]\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << argv[0] << ": " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace bench
