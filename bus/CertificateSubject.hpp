// A certificate's subject as DDS Security writes it, and what an authenticated participant's GUID
// prefix proves about it.
//
// The handshake checks that the first 47 bits after the prefix's leading 1 are the SHA-256 of the
// DER subject of the certificate the peer proved it holds; the subject the peer announces in its
// discovery data (dds.cert.sn) travels in the clear and is checked by nobody. So an announced
// subject is believed only when its hash is the one the prefix carries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvan::security {

using GuidPrefix = std::array<std::uint8_t, 12>;

// The attributes of a subject written either way openssl does: RFC 2253 (CN=a,O=b,C=DE) or
// one line (/C=DE/O=b/CN=a), in the order written.
std::vector<std::string> subject_attributes(const std::string& subject);

// The CN= attribute of a subject; empty when there is none.
std::string common_name(const std::string& subject);

// True when `prefix` carries the hash of `subject`, written as one line (/C=DE/O=b/CN=a, the
// certificate's order, as Fast DDS announces it). The strings of a certificate's subject may be
// UTF8String or PrintableString, which the text does not tell: each way is tried. False for a
// subject this cannot rebuild exactly (an escaped character, a multi-valued attribute).
bool prefix_carries_subject(const GuidPrefix& prefix, const std::string& subject);

// An RFC 2253 subject (CN=a,O=b,C=DE) written as one line (/C=DE/O=b/CN=a), as Fast DDS
// announces it.
std::string one_line_subject(const std::string& rfc2253);

// `subject` with its CN replaced by `name`, keeping the other attributes in their place.
std::string with_common_name(const std::string& subject, const std::string& name);

}  // namespace korvan::security
