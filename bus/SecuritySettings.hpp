// A participant's security settings, checked before Fast DDS sees them so that its silent
// refusals get a reason. Fast DDS itself says only "initialization error" for each of them: a
// file URI that is not file:///absolute, a file it cannot read, an authority without
// digitalSignature in its key usage, a governance or permissions document that is not signed by
// the permissions authority, and permissions with no grant for the certificate's subject as Fast
// DDS compares it (attribute by attribute, in the certificate's RFC 2253 order). Documents for
// another domain are refused too: Fast DDS would let the participant join and then refuse every
// publisher and subscription. A private key that others than its owner and group may read or
// write is refused, as ssh does, unless the operator says otherwise.
//
// The checks on the documents' text are pure, and declared here for their tests; the governance
// and permissions are read as Fast DDS reads them, with tinyxml2.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FastDds.hpp"

namespace korvan::security {

// The environment variable that, set to 1, lets a participant start with a private key that
// others may read or write, saying so in one line.
inline constexpr const char* kAllowUnprotectedKeys = "KORVAN_ALLOW_UNPROTECTED_KEYS";

enum class ProtectionKind {
    none,
    sign,
    encrypt,
    sign_with_origin_authentication,
    encrypt_with_origin_authentication,
};

// What a governance rule does to a domain's traffic, as far as two participants must agree on it
// to talk: Fast DDS ignores, without a word, a participant that announces anything else.
struct Protection {
    ProtectionKind rtps = ProtectionKind::none;
    ProtectionKind discovery = ProtectionKind::none;
    ProtectionKind liveliness = ProtectionKind::none;
    bool operator==(const Protection& other) const {
        return rtps == other.rtps && discovery == other.discovery && liveliness == other.liveliness;
    }
};

// The security attributes a participant announces, as Fast DDS derives them from a Protection.
struct AnnouncedMasks {
    std::uint32_t participant = 0;
    std::uint32_t plugin = 0;
};

AnnouncedMasks masks_of(const Protection& protection);
// The protection the masks stand for; nullopt when they say nothing (no valid bit).
std::optional<Protection> protection_of(const AnnouncedMasks& masks);
// As Fast DDS matches a remote participant's attributes with its own.
bool masks_match(const AnnouncedMasks& own, const AnnouncedMasks& remote);
// rtps ENCRYPT, discovery ENCRYPT, liveliness ENCRYPT
std::string describe(const Protection& protection);

// The protection a governance document gives `domain` (its last rule for the domain, as Fast
// DDS 2.9 takes it); nullopt when it has none or is not XML.
std::optional<Protection> governance_protection(const std::string& governance,
                                                std::uint32_t domain);

// Why a governance document would not serve `domain`; nullopt when it does.
std::optional<std::string> governance_problem(const std::string& governance, std::uint32_t domain);

// Why a permissions document would not serve the certificate `subject` (RFC 2253) on `domain`;
// nullopt when it does.
std::optional<std::string> permissions_problem(const std::string& permissions,
                                               const std::string& subject, std::uint32_t domain);

// Why a private key file of this mode must not be used; nullopt when only its owner and group
// may read or write it.
std::optional<std::string> unprotected_key(const std::string& path, mode_t mode);

// True when the settings turn on authentication, so that every peer has a certificate.
bool enabled(const eprosima::fastdds::dds::DomainParticipantQos& qos);

struct CheckedSettings {
    // Why Fast DDS would refuse these settings, in words an operator can act on.
    std::optional<std::string> problem;
    // Lines to log though the participant may start.
    std::vector<std::string> notes;
    // This participant's certificate subject (RFC 2253), and what its governance protects.
    std::string own_subject;
    std::optional<Protection> protection;
};

// Reads and checks the files the settings name, for a participant on `domain`.
CheckedSettings check_settings(const eprosima::fastdds::dds::DomainParticipantQos& qos,
                               std::uint32_t domain);

// Removes what Fast DDS would announce about this process to every peer: its host, user and
// process id.
void withhold_physical_data(eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace korvan::security
