// Who is admitted on an authenticated bus, and under which name: the certificate name of each
// peer, bound to what its handshake proved; a `source` bound to the certificate of the
// participant that sent it; the refusals Fast DDS makes silently put into a line; and the noise
// of key exchange folded. The settings themselves are checked in SecuritySettings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <korvan/BusGraph.hpp>

#include "FastDds.hpp"
#include "LineLimiter.hpp"
#include "SecuritySettings.hpp"

namespace korvan::security {

// True for a Fast DDS log line that only says keys were not exchanged yet, as for every
// message a new secure peer sends or gets before the exchange completes.
bool is_key_exchange_noise(const std::string& line);

// The certificate name of every admitted peer, by participant, as the readers' threads ask for
// it: a sample's `source` must be the certificate name of the participant that wrote it.
class PeerCertificates {
  public:
    void remember(const dds::rtps::GuidPrefix_t& participant, std::string name);
    // A participant that authenticated but was refused here: what it sends is never handed on.
    void refuse(const dds::rtps::GuidPrefix_t& participant);
    void forget(const dds::rtps::GuidPrefix_t& participant);
    // nullopt for a participant that has not been admitted; empty for one that did not
    // announce its certificate's subject (Cyclone DDS 0.10 does not).
    std::optional<std::string> name_of(const dds::rtps::GuidPrefix_t& participant);
    bool refused(const dds::rtps::GuidPrefix_t& participant);

  private:
    std::mutex mutex_;
    std::map<dds::rtps::GuidPrefix_t, std::string> names_;
    std::set<dds::rtps::GuidPrefix_t> refused_;
};

// Which participants of an authenticated bus are admitted as peers. Fast DDS reports a
// participant discovered as soon as it announces itself, and authorized or not once the
// handshake is over, in either order; a peer is admitted when it is both, under the certificate
// name its GUID prefix proves. The lines about refused participants are rate-limited: a flood of
// announcements costs a few lines and a count.
class Admission {
  public:
    using Clock = LineLimiter::Clock;

    struct Admitted {
        std::string name;
        std::string line;
    };
    struct Outcome {
        std::optional<Admitted> admitted;
        // To log, refusals and the summaries of refusals held back.
        std::vector<std::string> lines;
    };

    // This participant's own certificate subject (RFC 2253) and the protection of its
    // governance, which a peer must announce too for Fast DDS to talk to it.
    void expect(const std::string& own_subject, std::optional<Protection> protection);

    Outcome discovered(const dds::rtps::GUID_t& guid, std::string name, std::string subject,
                       const AnnouncedMasks& masks, Clock::time_point now);
    Outcome authorized(const dds::rtps::GUID_t& guid, Clock::time_point now);
    // Fast DDS retries the handshake: said once a peer.
    Outcome unauthorized(const dds::rtps::GUID_t& guid, Clock::time_point now);
    // True when it had been admitted.
    bool gone(const dds::rtps::GUID_t& guid);

    // Takes out of the graph the participants not admitted, and their endpoints: discovery
    // knows of every participant that announced itself, intruders too.
    void keep_admitted(BusGraph& graph);

    // What to log for a line of Fast DDS's log: the line itself; nothing for the "No key
    // material yet" warnings that come for each message before the keys, some 45 for each
    // secure peer that joins, of which one is shown per peer admitted since; or, for the access
    // control's refusal of a participant, a line that names it.
    std::vector<std::string> relay(const std::string& line, Clock::time_point now);

    PeerCertificates certificates;

  private:
    struct Candidate {
        std::string name;
        std::string subject;
        bool discovered = false;
        bool authorized = false;
        bool refused = false;
        bool admitted = false;
    };
    Outcome admit_if_ready(const dds::rtps::GUID_t& guid, Candidate& entry, Clock::time_point now);
    Outcome refuse(const dds::rtps::GUID_t& guid, Candidate& entry, const std::string& why,
                   Clock::time_point now);
    std::string proved_by(const dds::rtps::GUID_t& guid, const Candidate& entry) const;
    std::optional<std::vector<std::string>> refused_by_access_control(const std::string& line,
                                                                      Clock::time_point now);

    std::mutex mutex_;
    std::map<dds::rtps::GUID_t, Candidate> candidates_;
    // The one-line subjects this participant has seen proved, its own among them: what a
    // refused participant proved is looked for there.
    std::set<std::string> proved_subjects_;
    std::optional<AnnouncedMasks> own_masks_;
    std::optional<Protection> own_protection_;
    LineLimiter refusals_;
    std::uint64_t admitted_ = 0;
    std::uint64_t noise_reported_at_ = 0;
};

// Holds a subscription to the rule that an authenticated writer sends only as itself.
class SourceBinding {
  public:
    SourceBinding(PeerCertificates& peers, const dds::rtps::GuidPrefix_t& own, std::string own_name)
        : peers_(peers), own_(own), own_name_(std::move(own_name)) {}

    // True when `source` is the certificate name of the participant of `writer`. Otherwise
    // `reports` are the lines to log, none while such lines are being held back.
    bool vouches(const dds::rtps::GUID_t& writer, const std::string& source,
                 const std::string& topic, std::vector<std::string>& reports);

  private:
    PeerCertificates& peers_;
    const dds::rtps::GuidPrefix_t own_;
    const std::string own_name_;
    std::mutex mutex_;
    LineLimiter limiter_;
};

}  // namespace korvan::security
