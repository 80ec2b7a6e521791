// What Korvan adds to DDS Security: settings checked before Fast DDS sees them, so that its
// silent refusals get a reason; the certificate name of each peer; a `source` bound to the
// certificate of the participant that sent it; and the noise of key exchange folded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <korvan/BusGraph.hpp>

#include "FastDds.hpp"

namespace korvan::security {

// True when the settings turn on authentication, so that every peer has a certificate.
bool enabled(const eprosima::fastdds::dds::DomainParticipantQos& qos);

// Why Fast DDS would refuse these security settings, in words an operator can act on; nullopt
// when none of the known traps is there. Fast DDS itself says only "initialization error" for
// each of them: a file URI that is not file:///absolute, a file it cannot read, an authority
// without digitalSignature in its key usage, a governance or permissions document that is not
// signed by the permissions authority, and permissions with no grant for the certificate's
// subject as Fast DDS compares it (attribute by attribute, in the certificate's RFC 2253 order).
// Documents for another domain than `domain` are refused too: Fast DDS would let the
// participant join and then refuse every publisher and subscription.
std::optional<std::string> misconfiguration(const eprosima::fastdds::dds::DomainParticipantQos& qos,
                                            std::uint32_t domain);

// Removes what Fast DDS would announce about this process to every peer: its host, user and
// process id.
void withhold_physical_data(eprosima::fastdds::dds::DomainParticipantQos& qos);

// The common name of this participant's own certificate; empty without one.
std::string own_certificate_name(const eprosima::fastdds::dds::DomainParticipantQos& qos);

// The CN= attribute of an RFC 2253 subject; empty when there is none.
std::string common_name(const std::string& subject);

// True for a Fast DDS log line that only says keys were not exchanged yet, as for every
// message a new secure peer sends or gets before the exchange completes.
bool is_key_exchange_noise(const std::string& line);

// Decides which of many equal reports are written: the first of each kind, then at most one a
// period, saying how many were held back.
class ReportLimiter {
  public:
    explicit ReportLimiter(std::chrono::steady_clock::duration period) : period_(period) {}

    // nullopt when this report is held back; otherwise how many of its kind were held back
    // since the last one written.
    std::optional<std::uint64_t> admit(const std::string& kind,
                                       std::chrono::steady_clock::time_point now);

  private:
    struct Kind {
        std::chrono::steady_clock::time_point last;
        std::uint64_t held = 0;
    };
    const std::chrono::steady_clock::duration period_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

// The certificate name of every authenticated peer, by participant, as the readers' threads ask
// for it: a sample's `source` must be the certificate name of the participant that wrote it.
class PeerCertificates {
  public:
    void remember(const dds::rtps::GuidPrefix_t& participant, std::string name);
    void forget(const dds::rtps::GuidPrefix_t& participant);
    // nullopt for a participant that has not been authenticated; empty for one that did not
    // announce its certificate's subject (Cyclone DDS 0.10 does not).
    std::optional<std::string> name_of(const dds::rtps::GuidPrefix_t& participant);

  private:
    std::mutex mutex_;
    std::map<dds::rtps::GuidPrefix_t, std::string> names_;
};

// Which participants of an authenticated bus are admitted as peers. Fast DDS reports a
// participant discovered as soon as it announces itself, and authorized or not once the
// handshake is over, in either order; a peer is admitted when it is both, with its certificate.
class Admission {
  public:
    struct Admitted {
        std::string name;
        std::string line;
    };

    std::optional<Admitted> discovered(const dds::rtps::GUID_t& guid, std::string name,
                                       std::string certificate);
    std::optional<Admitted> authorized(const dds::rtps::GUID_t& guid);
    // The line saying it was refused, once a peer: Fast DDS retries the handshake.
    std::optional<std::string> refused(const dds::rtps::GUID_t& guid);
    // True when it had been admitted.
    bool gone(const dds::rtps::GUID_t& guid);

    // Takes out of the graph the participants not admitted, and their endpoints: discovery
    // knows of every participant that announced itself, intruders too.
    void keep_admitted(BusGraph& graph);

    // Fast DDS warns "No key material yet" for each message that comes before the keys, some
    // 45 for each secure peer that joins: one line for each peer admitted since the last
    // says as much. False for any other line; otherwise `shown` is the line to log, or empty.
    bool fold_noise(const std::string& line, std::string& shown);

    PeerCertificates certificates;

  private:
    struct Candidate {
        std::string name;
        std::string certificate;
        bool discovered = false;
        bool authorized = false;
        bool refused = false;
        bool admitted = false;
    };
    std::optional<Admitted> admit_if_ready(const dds::rtps::GUID_t& guid, Candidate& entry);

    std::mutex mutex_;
    std::map<dds::rtps::GUID_t, Candidate> candidates_;
    std::uint64_t admitted_ = 0;
    std::uint64_t noise_reported_at_ = 0;
};

// Holds a subscription to the rule that an authenticated writer sends only as itself.
class SourceBinding {
  public:
    SourceBinding(PeerCertificates& peers, const dds::rtps::GuidPrefix_t& own, std::string own_name)
        : peers_(peers), own_(own), own_name_(std::move(own_name)) {}

    // True when `source` is the certificate name of the participant of `writer`. Otherwise
    // `report` is the line to log, or empty when such lines are being held back.
    bool vouches(const dds::rtps::GUID_t& writer, const std::string& source,
                 const std::string& topic, std::string& report);

  private:
    PeerCertificates& peers_;
    const dds::rtps::GuidPrefix_t own_;
    const std::string own_name_;
    ReportLimiter limiter_{std::chrono::seconds(10)};
};

}  // namespace korvan::security
