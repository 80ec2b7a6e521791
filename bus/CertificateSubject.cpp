/*
 * Splits and rewrites certificate subjects in their two text forms, and tests whether a GUID
 * prefix matches one. For the test, rebuildable turns the text into attributes with candidate
 * string types, prefix_carries_subject goes through the combinations of those types, and carries
 * encodes and hashes each one with OpenSSL. The text helpers all rest on subject_attributes, which
 * tells the forms apart by a leading slash.
 */
#include "CertificateSubject.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace korvan::security {
namespace {

struct NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using Name = std::unique_ptr<X509_NAME, NameFree>;

// A subject has a handful of attributes; past this the ways to encode them are not all tried.
constexpr std::size_t kMostAttributes = 6;

// Text of nothing but whitespace gives an empty string.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Accepts the character set of ASN.1 PrintableString, which leaves out characters such as @, * and
// _.
bool printable(const std::string& value) {
    for (const unsigned char c : value) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') ||
                        std::string(" '()+,-./:=?").find(static_cast<char>(c)) != std::string::npos;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// One attribute of a subject, with the ASN.1 string types its value might have been encoded in.
struct Attribute {
    int nid = NID_undef;
    std::string value;
    std::vector<int> string_types;
};

// The attributes of a one-line subject, or empty when it cannot be rebuilt byte for byte.
std::vector<Attribute> rebuildable(const std::string& subject) {
    if (subject.size() < 2 || subject[0] != '/' || subject.find('\\') != std::string::npos) {
        return {};
    }
    std::vector<Attribute> attributes;
    std::istringstream in(subject.substr(1));
    for (std::string part; std::getline(in, part, '/');) {
        const auto equals = part.find('=');
        // Also catches a value that itself holds a slash: /CN=a/b leaves the part "b", which has
        // no equals sign.
        if (equals == std::string::npos || equals == 0) {
            return {};
        }
        Attribute attribute;
        attribute.nid = OBJ_txt2nid(part.substr(0, equals).c_str());
        attribute.value = part.substr(equals + 1);
        if (attribute.nid == NID_undef) {
            return {};
        }
        attribute.string_types.push_back(V_ASN1_UTF8STRING);
        if (printable(attribute.value)) {
            attribute.string_types.push_back(V_ASN1_PRINTABLESTRING);
            attribute.string_types.push_back(V_ASN1_IA5STRING);
        }
        attributes.push_back(std::move(attribute));
    }
    // With up to three types for each attribute, six attributes mean at most 3^6 = 729 hashes.
    return attributes.size() <= kMostAttributes ? attributes : std::vector<Attribute>{};
}

// The six bytes of a GUID prefix that carry a subject's hash: a leading 1, then its first 47 bits.
bool carries(const GuidPrefix& prefix, const std::vector<Attribute>& attributes,
             const std::vector<std::size_t>& choice) {
    Name name(X509_NAME_new());
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const Attribute& attribute = attributes[i];
        // The type changes the tag byte in the DER encoding and so the hash. The -1 appends,
        // keeping the order of the text, and the 0 gives each attribute its own RDN.
        if (X509_NAME_add_entry_by_NID(
                name.get(), attribute.nid, attribute.string_types[choice[i]],
                reinterpret_cast<const unsigned char*>(attribute.value.data()),
                static_cast<int>(attribute.value.size()), -1, 0) != 1) {
            return false;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_NAME_digest(name.get(), EVP_sha256(), md, &length) != 1 || length < 6) {
        return false;
    }
    std::uint8_t expected[6];
    // The hash is shifted right by one bit to make room for the leading 1. With md[0] = 0xB5 and
    // md[1] = 0x02 the first two bytes are 0xDA and 0x81: the low bit of md[0] becomes the high
    // bit of the second byte.
    expected[0] = static_cast<std::uint8_t>(0x80 | (md[0] >> 1));
    for (int i = 1; i < 6; ++i) {
        expected[i] = static_cast<std::uint8_t>((md[i - 1] << 7) | (md[i] >> 1));
    }
    return std::equal(expected, expected + 6, prefix.begin());
}

}  // namespace

std::vector<std::string> subject_attributes(const std::string& subject) {
    std::vector<std::string> parts;
    const bool one_line = !subject.empty() && subject[0] == '/';
    // The leading slash is dropped, or the first part would be empty.
    std::istringstream in(one_line ? subject.substr(1) : subject);
    for (std::string part; std::getline(in, part, one_line ? '/' : ',');) {
        parts.push_back(trimmed(part));
    }
    return parts;
}

std::string common_name(const std::string& subject) {
    for (const auto& attribute : subject_attributes(subject)) {
        // Matches only at the start of an attribute; the first CN wins.
        if (attribute.rfind("CN=", 0) == 0) {
            return attribute.substr(3);
        }
    }
    return {};
}

bool prefix_carries_subject(const GuidPrefix& prefix, const std::string& subject) {
    const std::vector<Attribute> attributes = rebuildable(subject);
    // An empty list means the subject could not be rebuilt, so it counts as no match.
    if (attributes.empty()) {
        return false;
    }
    // Every combination of the attributes' string types, as a mixed-radix counter.
    std::vector<std::size_t> choice(attributes.size(), 0);
    while (true) {
        if (carries(prefix, attributes, choice)) {
            return true;
        }
        std::size_t digit = 0;
        // With three types for the first attribute and one for the second, the choices are (0,0),
        // (1,0) and (2,0). The next step carries out of both digits, and digit reaches 2: all were
        // tried.
        while (digit < choice.size() && ++choice[digit] == attributes[digit].string_types.size()) {
            choice[digit++] = 0;
        }
        if (digit == choice.size()) {
            return false;
        }
    }
}

std::string one_line_subject(const std::string& rfc2253) {
    auto attributes = subject_attributes(rfc2253);
    std::string line;
    // The two forms list attributes in opposite order, hence the walk from the back.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
        line += "/" + *it;
    }
    return line;
}

std::string with_common_name(const std::string& subject, const std::string& name) {
    const bool one_line = !subject.empty() && subject[0] == '/';
    const char separator = one_line ? '/' : ',';
    std::string rebuilt;
    for (const auto& attribute : subject_attributes(subject)) {
        // The one-line form has a separator before its first attribute too, the comma form only
        // between attributes.
        if (one_line || !rebuilt.empty()) {
            rebuilt += separator;
        }
        // A subject without a CN gains none.
        rebuilt += attribute.rfind("CN=", 0) == 0 ? "CN=" + name : attribute;
    }
    return rebuilt;
}

}  // namespace korvan::security
