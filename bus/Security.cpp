#include "Security.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "CertificateSubject.hpp"
#include "Dump.hpp"

namespace korvan::security {
namespace {

using dds::rtps::GUID_t;
using dds::rtps::GuidPrefix_t;

// The lines Fast DDS's access control logs, and only logs, when it refuses an authenticated
// participant: for permissions that do not verify or name another subject, and for permissions
// that do not allow the domain. Each is followed by the participant's GUID.
const char* const kAccessControlRefusals[] = {
    "Error validating remote permissions for ",
    "Error checking remote participant ",
};

std::string guid_text(const GUID_t& guid) {
    std::ostringstream text;
    text << guid;
    return text.str();
}

GuidPrefix prefix_bytes(const GuidPrefix_t& prefix) {
    GuidPrefix bytes{};
    std::copy(std::begin(prefix.value), std::end(prefix.value), bytes.begin());
    return bytes;
}

std::string shown_name(const std::string& name) {
    return name.empty() ? std::string("(name not yet known)") : dump::escape_text(name);
}

// The participant of the GUID Fast DDS writes at `at` (12 bytes of prefix in hex, separated by
// dots, then | and the entity); `end` is set after it.
std::optional<GUID_t> participant_named_at(const std::string& line, std::size_t at,
                                           std::size_t& end) {
    GUID_t guid;
    // Fast DDS 2.9 writes two spaces before it in one of the lines.
    at = line.find_first_not_of(' ', at);
    for (std::size_t i = 0; at != std::string::npos && i < GuidPrefix_t::size; ++i) {
        const char separator = i + 1 < GuidPrefix_t::size ? '.' : '|';
        const auto next = line.find(separator, at);
        if (next == std::string::npos || next == at || next - at > 2 ||
            line.find_first_not_of("0123456789abcdefABCDEF", at) != next) {
            return std::nullopt;
        }
        guid.guidPrefix.value[i] =
            static_cast<dds::rtps::octet>(std::stoul(line.substr(at, next - at), nullptr, 16));
        at = next + 1;
    }
    if (at == std::string::npos) {
        return std::nullopt;
    }
    guid.entityId = dds::rtps::c_EntityId_RTPSParticipant;
    end = line.find_first_of(" (", at);
    end = end == std::string::npos ? line.size() : end;
    return guid;
}

// What Fast DDS said after the GUID, in its parentheses.
std::string reason_after(const std::string& line, std::size_t guid_end) {
    const auto open = line.find('(', guid_end);
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) {
        return "Fast DDS gives no reason";
    }
    return line.substr(open + 1, close - open - 1);
}

}  // namespace

bool is_key_exchange_noise(const std::string& line) {
    return line.find("[SECURITY_CRYPTO]") != std::string::npos &&
           line.find("No key material yet") != std::string::npos;
}

void PeerCertificates::remember(const GuidPrefix_t& participant, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[participant] = std::move(name);
}

void PeerCertificates::refuse(const GuidPrefix_t& participant) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.insert(participant);
}

void PeerCertificates::forget(const GuidPrefix_t& participant) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(participant);
    refused_.erase(participant);
}

std::optional<std::string> PeerCertificates::name_of(const GuidPrefix_t& participant) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = names_.find(participant);
    if (found == names_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool PeerCertificates::refused(const GuidPrefix_t& participant) {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_.count(participant) > 0;
}

void Admission::expect(const std::string& own_subject, std::optional<Protection> protection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!own_subject.empty()) {
        proved_subjects_.insert(one_line_subject(own_subject));
    }
    own_protection_ = protection;
    own_masks_ = protection ? std::optional<AnnouncedMasks>(masks_of(*protection)) : std::nullopt;
}

Admission::Outcome Admission::discovered(const GUID_t& guid, std::string name, std::string subject,
                                         const AnnouncedMasks& masks, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Candidate& entry = candidates_[guid];
    if (entry.refused || entry.admitted) {
        return {};
    }
    entry.name = std::move(name);
    entry.subject = std::move(subject);
    entry.discovered = true;
    // Fast DDS ignores such a participant without a word: no handshake, no match.
    if (own_masks_ && !masks_match(*own_masks_, masks)) {
        const auto theirs = protection_of(masks);
        return refuse(guid, entry,
                      "its governance protects the bus otherwise (" +
                          (theirs ? describe(*theirs) : std::string("unknown")) +
                          ") than this one (" + describe(*own_protection_) +
                          "), so Fast DDS ignores it",
                      now);
    }
    return admit_if_ready(guid, entry, now);
}

Admission::Outcome Admission::authorized(const GUID_t& guid, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Candidate& entry = candidates_[guid];
    entry.authorized = true;
    return admit_if_ready(guid, entry, now);
}

Admission::Outcome Admission::admit_if_ready(const GUID_t& guid, Candidate& entry,
                                             Clock::time_point now) {
    if (!entry.discovered || !entry.authorized || entry.admitted || entry.refused) {
        return {};
    }
    const bool announced = !entry.subject.empty();
    if (announced && !prefix_carries_subject(prefix_bytes(guid.guidPrefix), entry.subject)) {
        return refuse(guid, entry,
                      "it announced the certificate " +
                          dump::escape_text(common_name(entry.subject)) +
                          ", but its handshake proved " + proved_by(guid, entry),
                      now);
    }
    entry.admitted = true;
    ++admitted_;
    const std::string certificate = common_name(entry.subject);
    if (announced) {
        proved_subjects_.insert(entry.subject);
    }
    certificates.remember(guid.guidPrefix, certificate);
    Outcome outcome;
    outcome.lines = refusals_.expire(now);
    outcome.admitted = Admitted{
        entry.name,
        "discovered participant " + dump::escape_text(entry.name) + " (certificate " +
            (announced ? dump::escape_text(certificate) : std::string("name not announced")) + ")"};
    return outcome;
}

// The certificate a participant's GUID prefix proves, when it is one this participant can name:
// its own, one a peer proved, or the one its participant name would have.
std::string Admission::proved_by(const GUID_t& guid, const Candidate& entry) const {
    const GuidPrefix prefix = prefix_bytes(guid.guidPrefix);
    std::vector<std::string> subjects(proved_subjects_.begin(), proved_subjects_.end());
    if (!entry.name.empty()) {
        subjects.push_back(with_common_name(entry.subject, entry.name));
    }
    for (const auto& subject : subjects) {
        if (prefix_carries_subject(prefix, subject)) {
            return "the certificate " + dump::escape_text(common_name(subject));
        }
    }
    std::ostringstream shown;
    shown << guid.guidPrefix;
    return "another certificate, none that this participant knows (GUID prefix " + shown.str() +
           ")";
}

Admission::Outcome Admission::refuse(const GUID_t& guid, Candidate& entry, const std::string& why,
                                     Clock::time_point now) {
    entry.refused = true;
    certificates.refuse(guid.guidPrefix);
    return {std::nullopt,
            refusals_.admit("refused participant " + shown_name(entry.name) + ": " + why, now)};
}

Admission::Outcome Admission::unauthorized(const GUID_t& guid, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Candidate& entry = candidates_[guid];
    if (entry.refused) {
        return {};
    }
    if (entry.discovered && entry.subject.empty()) {
        return refuse(guid, entry, "it has no certificate (an unsecured participant)", now);
    }
    return refuse(guid, entry, "its certificate did not authenticate against this bus's authority",
                  now);
}

bool Admission::gone(const GUID_t& guid) {
    certificates.forget(guid.guidPrefix);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = candidates_.find(guid);
    if (found == candidates_.end()) {
        return false;
    }
    const bool admitted = found->second.admitted;
    candidates_.erase(found);
    return admitted;
}

void Admission::keep_admitted(BusGraph& graph) {
    std::set<std::string> admitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [guid, entry] : candidates_) {
            if (entry.admitted) {
                admitted.insert(guid_text(guid));
            }
        }
    }
    auto& participants = graph.participants;
    participants.erase(std::remove_if(participants.begin(), participants.end(),
                                      [&](const BusParticipant& participant) {
                                          return admitted.count(participant.guid) == 0;
                                      }),
                       participants.end());
    auto& endpoints = graph.endpoints;
    endpoints.erase(std::remove_if(endpoints.begin(), endpoints.end(),
                                   [&](const BusEndpoint& endpoint) {
                                       return admitted.count(endpoint.participant_guid) == 0;
                                   }),
                    endpoints.end());
}

// nullopt for a line that is no such refusal.
std::optional<std::vector<std::string>> Admission::refused_by_access_control(
    const std::string& line, Clock::time_point now) {
    for (const char* refusal : kAccessControlRefusals) {
        const auto at = line.find(refusal);
        if (at == std::string::npos) {
            continue;
        }
        std::size_t end = 0;
        const auto guid = participant_named_at(line, at + std::strlen(refusal), end);
        if (!guid) {
            continue;
        }
        // Fast DDS 3 tells a listener of a participant only once it is authorized: one refused
        // before is not yet a candidate.
        Candidate& entry = candidates_[*guid];
        if (entry.refused) {
            return std::vector<std::string>{};
        }
        return refuse(*guid, entry, "its permissions were not accepted: " + reason_after(line, end),
                      now)
            .lines;
    }
    return std::nullopt;
}

std::vector<std::string> Admission::relay(const std::string& line, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_key_exchange_noise(line)) {
        if (admitted_ == noise_reported_at_) {
            return {};
        }
        noise_reported_at_ = admitted_;
        return {line + " (while keys are exchanged with a new peer; repeats not shown)"};
    }
    if (auto refusal = refused_by_access_control(line, now)) {
        return std::move(*refusal);
    }
    auto lines = refusals_.expire(now);
    lines.push_back(line);
    return lines;
}

bool SourceBinding::vouches(const GUID_t& writer, const std::string& source,
                            const std::string& topic, std::vector<std::string>& reports) {
    const std::optional<std::string> name =
        writer.guidPrefix == own_ ? own_name_ : peers_.name_of(writer.guidPrefix);
    if (name && !name->empty() && *name == source) {
        return true;
    }
    const std::string holder = name ? name->empty() ? "a participant whose certificate name is "
                                                      "not announced (no dds.cert.sn)"
                                                    : "certificate " + dump::escape_text(*name)
                               : peers_.refused(writer.guidPrefix)
                                   ? std::string("a participant refused on this bus")
                                   : std::string("a participant not authenticated");
    std::lock_guard<std::mutex> lock(mutex_);
    reports = limiter_.admit("dropped a message on " + dump::escape_text(topic) + " from " +
                                 holder + " claiming source " + dump::escape_text(source),
                             LineLimiter::Clock::now());
    return false;
}

}  // namespace korvan::security
