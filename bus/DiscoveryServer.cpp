#include <korvan/DiscoveryServer.hpp>

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <sstream>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "FastDds.hpp"
#include "LineLimiter.hpp"
#include "LogBridge.hpp"
#include "ReassemblyGuard.hpp"
#include "Refusals.hpp"
#include "Transports.hpp"

namespace korvan {

namespace {

// Announced fragments larger than this are turned into gaps: a server carries only discovery.
constexpr std::uint32_t kLargestSample = 1u << 20;

// Fast DDS's own servers' prefix, "DS" and the server's number, then "_EPROSIMA".
std::string prefix_of(std::uint32_t id) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "44.53.%02x.5f.45.50.52.4f.53.49.4d.41", id);
    return prefix;
}

}  // namespace

struct DiscoveryServer::Impl {
    explicit Impl(LogSink sink) : sink_(std::move(sink)) {}

    // Every line, Fast DDS's and the guard's, from whichever thread: at most one of each kind
    // a window, its repeats counted.
    void log(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& shown : limiter_.admit(line, LineLimiter::Clock::now())) {
            sink_(shown);
        }
    }

    void serve(const DiscoveryServerOptions& options);
    void release();

    LogSink sink_;
    std::mutex mutex_;
    LineLimiter limiter_;
    int log_listener = -1;
    std::shared_ptr<transports::OversizeReports> oversize =
        std::make_shared<transports::OversizeReports>();
    std::shared_ptr<transports::DroppedDatagrams> dropped =
        std::make_shared<transports::DroppedDatagrams>();
    std::shared_ptr<transports::DiscoveryGate> gate;
    dds::fdds::DomainParticipant* participant = nullptr;
};

void DiscoveryServer::Impl::serve(const DiscoveryServerOptions& options) {
    const std::string where = options.address + ":" + std::to_string(options.port);
    const std::string cannot = "cannot serve discovery at " + where;
    dds::rtps::Locator_t locator;
    locator.kind = LOCATOR_KIND_UDPv4;
    locator.port = options.port;
    if (options.id > 255 ||
        ::inet_pton(AF_INET, options.address.c_str(), locator.address + 12) != 1) {
        throw KorvanError(cannot + ": the id must be 0 to 255 and the address an IPv4 one");
    }
    dds::fdds::DomainParticipantQos qos;
    qos.name("korvan-discovery-server");
    auto& wire = qos.wire_protocol();
    std::istringstream(prefix_of(options.id)) >> wire.prefix;
    wire.builtin.discovery_config.discoveryProtocol = dds::DiscoveryProtocol::SERVER;
    wire.builtin.metatrafficUnicastLocatorList.push_back(locator);
    qos.transport().use_builtin_transports = false;
    qos.transport().user_transports.push_back(
        std::make_shared<dds::rtps::UDPv4TransportDescriptor>());
    // Its clients are the participants it admits, under the same bound and rate as any
    // Korvan participant's.
    rtps::DiscoveryAdmission::Limits admission;
    admission.participants = transports::bound_remote_participants(qos);
    gate = std::make_shared<transports::DiscoveryGate>(admission);
    transports::guard_reassembly(qos, kLargestSample, oversize, dropped, gate,
                                 std::make_shared<transports::ReceivingThreads>());
    // Sized as its clients' are. Fast DDS's server sends what it relays a sample to a datagram,
    // but nothing else keeps it from packing up to 64 KB into one, which a lossy link would lose
    // in fragments.
    transports::fit_datagrams_to_links(qos);
    dropped->connect([this](const std::string& line) { log(line); });
    log_listener = register_log_listener([this](const std::string& line) { log(line); });
    auto& factory = *dds::fdds::DomainParticipantFactory::get_instance();
    const auto errors = collect_log_errors([&] {
        participant = factory.create_participant(0, qos, nullptr, dds::fdds::StatusMask::none());
    });
    if (participant == nullptr) {
        throw KorvanError(cannot +
                          ": Fast DDS refused the server: " + refusals::refusal_cause(errors));
    }
    gate->connect(participant->guid().guidPrefix, [this](const std::string& line) { log(line); });
    log("serving discovery at " + where + " as server " + std::to_string(options.id) + " (" +
        prefix_of(options.id) + ")");
}

void DiscoveryServer::Impl::release() {
    dropped->disconnect();
    if (gate) {
        gate->disconnect();
    }
    if (participant != nullptr) {
        dds::fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
        participant = nullptr;
    }
    if (log_listener >= 0) {
        unregister_log_listener(log_listener);
        log_listener = -1;
    }
}

DiscoveryServer::DiscoveryServer(const DiscoveryServerOptions& options, LogSink sink)
    : impl_(std::make_unique<Impl>(std::move(sink))) {
    try {
        impl_->serve(options);
    } catch (const KorvanError& error) {
        impl_->release();
        impl_->log(error.what());
        throw;
    }
}

DiscoveryServer::~DiscoveryServer() {
    impl_->release();
}

}  // namespace korvan
