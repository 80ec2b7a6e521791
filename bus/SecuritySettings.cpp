/*
 * Reads the certificate, key, governance and permissions files that a participant's properties
 * name, and turns the first fault found into a sentence for the operator. check_settings drives
 * it: load fetches each file, the certificates are parsed, and only content whose signature
 * verifies against permissions_ca goes on to the XML checks. Results gather in one
 * CheckedSettings; a step that sets its problem ends the chain, so later steps can rely on what
 * earlier ones stored. A second group of functions converts a Protection to and from the bit masks
 * that participants announce, so that two of them can be compared and described.
 */
#include "SecuritySettings.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "CertificateSubject.hpp"
#include "Dump.hpp"
#include "FastDds.hpp"

namespace korvan::security {
namespace {

using eprosima::fastdds::dds::DomainParticipantQos;
using tinyxml2::XMLElement;

// check_files appends a short key to one of these to get the full property name: the identity
// files take the first, the permissions files the second.
const std::string kAuthPrefix = "dds.sec.auth.builtin.PKI-DH.";
const std::string kAccessPrefix = "dds.sec.access.builtin.Access-Permissions.";

// The mask bits of Fast DDS's ParticipantSecurityAttributes and
// PluginParticipantSecurityAttributes, which every participant announces.
constexpr std::uint32_t kMaskValid = 1u << 31;
constexpr std::uint32_t kRtpsProtected = 1u << 0;
constexpr std::uint32_t kDiscoveryProtected = 1u << 1;
constexpr std::uint32_t kLivelinessProtected = 1u << 2;
// From here on the bits belong to the plugin mask. They reuse the positions of the participant
// bits above, so bit 0 means protected in one word and encrypted in the other; a constant must be
// tested only against its own mask.
constexpr std::uint32_t kRtpsEncrypted = 1u << 0;
constexpr std::uint32_t kDiscoveryEncrypted = 1u << 1;
constexpr std::uint32_t kLivelinessEncrypted = 1u << 2;
constexpr std::uint32_t kRtpsOriginAuthenticated = 1u << 3;
constexpr std::uint32_t kDiscoveryOriginAuthenticated = 1u << 4;
constexpr std::uint32_t kLivelinessOriginAuthenticated = 1u << 5;

// Carries the OpenSSL free function in the deleter's type, so that each handle below is released
// on whichever early return is taken; unique_ptr does not call it for a null pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Pkcs7 = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;

// --- the documents' text ---

std::string text_of(const XMLElement* element) {
    // A missing element, one without text and a blank one all come out as an empty string, so
    // callers can pass FirstChildElement's result without testing it.
    const char* text = element == nullptr ? nullptr : element->GetText();
    if (text == nullptr) {
        return {};
    }
    std::string value = text;
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    // For a space, 42 and a newline, first is 1 and the last kept character is at 2, so two
    // characters are taken from 1 and the result is 42.
    return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::uint32_t> number_in(const XMLElement* element) {
    const std::string text = text_of(element);
    // Nine digits keep the value at or below 999999999, which fits 32 bits and keeps stoul from
    // throwing. A sign, a space between digits or any other character gives nullopt.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(text));
}

// Whether a <domains> element names `domain`, by <id> or <id_range>; nullopt when it names none.
std::optional<bool> covers(const XMLElement* domains, std::uint32_t domain) {
    // Stays empty until a readable number is met, so that callers can tell a list that names no
    // domain from one that leaves this one out. For domain 5, an id of 3 makes it false and a
    // further range of 4 to 6 makes it true.
    std::optional<bool> found;
    if (domains == nullptr) {
        return found;
    }
    for (const XMLElement* id = domains->FirstChildElement("id"); id != nullptr;
         id = id->NextSiblingElement("id")) {
        if (const auto value = number_in(id)) {
            found = found.value_or(false) || *value == domain;
        }
    }
    for (const XMLElement* range = domains->FirstChildElement("id_range"); range != nullptr;
         range = range->NextSiblingElement("id_range")) {
        const auto min = number_in(range->FirstChildElement("min"));
        // A range without a readable min names nothing, so it leaves found as it was instead of
        // turning an empty result into false.
        if (!min) {
            continue;
        }
        const XMLElement* max_element = range->FirstChildElement("max");
        const auto max = number_in(max_element);
        // Without a max element the range is open upwards, but a max that is there and cannot be
        // read matches nothing. From min 10, domain 15 is inside when max is absent or 20, and
        // outside when max is 12 or not a number.
        const bool inside = *min <= domain && (max_element == nullptr || (max && domain <= *max));
        found = found.value_or(false) || inside;
    }
    return found;
}

// The document's children of <dds><SECTION> named `item`, or nullopt when it is not XML.
std::optional<std::vector<const XMLElement*>> items(tinyxml2::XMLDocument& document,
                                                    const std::string& text, const char* section,
                                                    const char* item) {
    // The pointers returned belong to document, so the caller must keep it alive while using them.
    // After a failed parse its ErrorStr still holds the parser's reason, which the callers quote.
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        return std::nullopt;
    }
    std::vector<const XMLElement*> found;
    const XMLElement* root = document.FirstChildElement("dds");
    // Well-formed XML that lacks the root or the section ends in an empty vector, not in nullopt,
    // so callers report missing rules or grants rather than a syntax error.
    const XMLElement* within = root == nullptr ? nullptr : root->FirstChildElement(section);
    for (const XMLElement* element = within == nullptr ? nullptr : within->FirstChildElement(item);
         element != nullptr; element = element->NextSiblingElement(item)) {
        found.push_back(element);
    }
    return found;
}

// The match is exact and in upper case once the blanks around the text are gone. A missing element
// reads as empty text and gives nullopt, which is not the same as NONE.
std::optional<ProtectionKind> protection_kind(const XMLElement* element) {
    static const std::map<std::string, ProtectionKind> kinds = {
        {"NONE", ProtectionKind::none},
        {"SIGN", ProtectionKind::sign},
        {"ENCRYPT", ProtectionKind::encrypt},
        {"SIGN_WITH_ORIGIN_AUTHENTICATION", ProtectionKind::sign_with_origin_authentication},
        {"ENCRYPT_WITH_ORIGIN_AUTHENTICATION", ProtectionKind::encrypt_with_origin_authentication},
    };
    const auto found = kinds.find(text_of(element));
    return found == kinds.end() ? std::nullopt : std::optional<ProtectionKind>(found->second);
}

// Spells the kinds as protection_kind's table does, so a new kind has to be added in both. The
// question mark is reached only by a value outside the enum.
const char* kind_name(ProtectionKind kind) {
    switch (kind) {
        case ProtectionKind::none:
            return "NONE";
        case ProtectionKind::sign:
            return "SIGN";
        case ProtectionKind::encrypt:
            return "ENCRYPT";
        case ProtectionKind::sign_with_origin_authentication:
            return "SIGN_WITH_ORIGIN_AUTHENTICATION";
        case ProtectionKind::encrypt_with_origin_authentication:
            return "ENCRYPT_WITH_ORIGIN_AUTHENTICATION";
    }
    return "?";
}

// A kind split into the flags that travel in the masks: protected_ goes into the participant mask,
// the other two into the plugin mask.
struct KindBits {
    bool protected_ = false;
    bool encrypted = false;
    bool origin_authenticated = false;
};

// encrypt gives true, true, false and sign_with_origin_authentication gives true, false, true.
// kind_of turns each result back into the kind it came from, and the two must stay inverse for
// protection_of to undo masks_of.
KindBits bits_of(ProtectionKind kind) {
    return {kind != ProtectionKind::none,
            kind == ProtectionKind::encrypt ||
                kind == ProtectionKind::encrypt_with_origin_authentication,
            kind == ProtectionKind::sign_with_origin_authentication ||
                kind == ProtectionKind::encrypt_with_origin_authentication};
}

ProtectionKind kind_of(const KindBits& bits) {
    // This flag decides first: a remote mask with an encrypted bit but no protected bit reads as
    // none, since the other two flags are then ignored.
    if (!bits.protected_) {
        return ProtectionKind::none;
    }
    if (bits.encrypted) {
        return bits.origin_authenticated ? ProtectionKind::encrypt_with_origin_authentication
                                         : ProtectionKind::encrypt;
    }
    return bits.origin_authenticated ? ProtectionKind::sign_with_origin_authentication
                                     : ProtectionKind::sign;
}

// When it returns nullopt, granted points at the matching grant inside the caller's XML document;
// when it returns a problem, granted is left untouched.
std::optional<std::string> grant_problem(const std::vector<const XMLElement*>& grants,
                                         const std::string& subject, const XMLElement*& granted) {
    const auto wanted = subject_attributes(subject);
    // The sorted copy serves only the error message. If the certificate has C, O, CN and the grant
    // CN, O, C, the plain comparison fails and the sorted one succeeds, so the operator is told
    // about the order and not about a missing grant.
    auto sorted_wanted = wanted;
    std::sort(sorted_wanted.begin(), sorted_wanted.end());
    for (const XMLElement* grant : grants) {
        const std::string name = text_of(grant->FirstChildElement("subject_name"));
        auto given = subject_attributes(name);
        if (given == wanted) {
            granted = grant;
            return std::nullopt;
        }
        std::sort(given.begin(), given.end());
        if (given == sorted_wanted) {
            return "the permissions' subject_name " + dump::escape_text(name) +
                   " names the certificate's attributes in another order; Fast DDS matches only " +
                   dump::escape_text(subject) + ", the certificate's RFC 2253 order";
        }
    }
    return "the permissions grant nothing to this participant's certificate, " +
           dump::escape_text(subject) + ": add a grant whose subject_name is exactly that";
}

// --- the files the settings name ---

const std::string* property(const DomainParticipantQos& qos, const std::string& name) {
    // Gives the first entry of that name as a pointer into qos, valid while the property list is
    // unchanged. nullptr means that the setting is absent, which is kept apart from an empty
    // value.
    for (const auto& entry : qos.properties().properties()) {
        if (entry.name() == name) {
            return &entry.value();
        }
    }
    return nullptr;
}

// A setting's file, or why Fast DDS could not read it; `path` is empty for a URI that names no
// file (data:, pkcs11:).
struct Loaded {
    std::string text;
    // Empty for a file that was read and also for a URI that names no file, so an empty problem
    // does not by itself mean that text holds something.
    std::string problem;
    std::string path;
};

Loaded load(const std::string& setting, const std::string& uri) {
    const std::string shown = setting + " (" + dump::escape_text(uri) + ")";
    // rfind from position 0 is a prefix test. data: and pkcs11: URIs come back with all three
    // fields empty, so the checks that need a text or a path pass them by; anything else without
    // file: is reported.
    if (uri.rfind("file:", 0) != 0) {
        return {{},
                uri.rfind("data:", 0) == 0 || uri.rfind("pkcs11:", 0) == 0
                    ? std::string()
                    : shown + " is not a URI: write file:///absolute/path",
                {}};
    }
    if (uri.rfind("file:///", 0) != 0) {
        return {{}, shown + ": Fast DDS reads only file:///absolute/path URIs", {}};
    }
    const std::string path = uri.substr(std::strlen("file://"));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {{}, "cannot read " + shown + ": " + std::strerror(errno), path};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return {text.str(), {}, path};
}

Cert read_cert(const std::string& pem) {
    // The BIO reads pem's own memory without copying it, so pem has to outlive it. Only the first
    // certificate in the text is read, and a text without one gives a null Cert, which the callers
    // test.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string subject_of(X509* cert) {
    Bio out(BIO_new(BIO_s_mem()));
    // This RFC 2253 text is what permissions_problem later compares with each subject_name, so
    // other print flags could stop a correct grant from matching.
    X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // data points into the BIO's buffer and has no terminating null, so the string is built from
    // pointer and size before out is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

// cert is an output for the caller's later steps. It stays set even when the key usage is refused,
// so the caller must go by the returned problem and not by whether cert is null.
std::optional<std::string> authority_problem(const std::string& setting, const std::string& pem,
                                             Cert& cert) {
    cert = read_cert(pem);
    if (!cert) {
        return setting + " holds no PEM certificate";
    }
    const uint32_t usage = X509_get_key_usage(cert.get());
    // OpenSSL returns UINT32_MAX for a certificate without a key usage extension; nothing is
    // restricted then, so it passes. An authority that lists only certificate and CRL signing is
    // refused.
    if (usage != UINT32_MAX && (usage & KU_DIGITAL_SIGNATURE) == 0) {
        return "the authority in " + setting +
               " lacks digitalSignature in its key usage, which Fast DDS needs to check its "
               "signatures (make it again with scripts/make-bus-keys)";
    }
    return std::nullopt;
}

Store store_with(X509* authority) {
    // The new store holds this one authority and none of the system's roots. It takes its own
    // reference to the certificate, so the caller still owns and frees the one it passed.
    Store store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), authority);
    return store;
}

// The signed document's content, or nullopt with `problem` set.
std::optional<std::string> signed_content(const std::string& setting, const std::string& smime,
                                          X509* authority, std::string& problem) {
    Bio in(BIO_new_mem_buf(smime.data(), static_cast<int>(smime.size())));
    // Set for a multipart document, whose content stands apart from the signature, and left null
    // when the content is inside the PKCS7 structure. content_owner frees it in the first case and
    // does nothing in the second.
    BIO* content = nullptr;
    Pkcs7 p7(SMIME_read_PKCS7(in.get(), &content));
    Bio content_owner(content);
    if (!p7) {
        problem = setting +
                  " is not an S/MIME signed document; Fast DDS reads only signed ones (sign it "
                  "with the permissions authority: openssl smime -sign -text ...)";
        return std::nullopt;
    }
    Store store = store_with(authority);
    Bio out(BIO_new(BIO_s_mem()));
    // No extra certificates are passed, so the signer's must come with the document and chain to
    // authority. PKCS7_TEXT strips the text/plain header that signing with -text puts in front,
    // which leaves bare XML in out for the parser.
    if (PKCS7_verify(p7.get(), nullptr, store.get(), content, out.get(), PKCS7_TEXT) != 1) {
        problem = setting + " is not signed by the permissions authority (permissions_ca)";
        return std::nullopt;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool unprotected_keys_allowed() {
    const char* allowed = std::getenv(kAllowUnprotectedKeys);
    // Only the exact value 1 counts: unset, empty, yes or 10 all keep the refusal.
    return allowed != nullptr && std::string(allowed) == "1";
}

void check_key(const Loaded& key, CheckedSettings& checked) {
    struct stat info {};
    // A key given by a data: or pkcs11: URI has no path and so no file mode to judge. For a file,
    // load has already opened it, because check_files stops at a load problem before it comes
    // here.
    if (key.path.empty() || ::stat(key.path.c_str(), &info) != 0) {
        return;
    }
    const auto problem = unprotected_key(key.path, info.st_mode);
    if (!problem) {
        return;
    }
    // Allowed, the finding becomes a note and check_files goes on to the other files; otherwise it
    // becomes the problem and check_files stops there.
    if (unprotected_keys_allowed()) {
        checked.notes.push_back(*problem + "; starting anyway, as " + kAllowUnprotectedKeys +
                                "=1 allows");
    } else {
        checked.problem =
            *problem + ": chmod o-rwx it, or set " + kAllowUnprotectedKeys + "=1 to start anyway";
    }
}

void check_files(const DomainParticipantQos& qos, std::uint32_t domain, CheckedSettings& checked) {
    std::map<std::string, Loaded> files;
    for (const std::string key : {"identity_ca", "identity_certificate", "private_key"}) {
        if (const std::string* uri = property(qos, kAuthPrefix + key)) {
            files[key] = load(kAuthPrefix + key, *uri);
        }
    }
    for (const std::string key : {"permissions_ca", "governance", "permissions"}) {
        if (const std::string* uri = property(qos, kAccessPrefix + key)) {
            files[key] = load(kAccessPrefix + key, *uri);
        }
    }
    // A std::map runs in key order, so when several files fail to load the one reported is the
    // first by name: governance comes before identity_ca, although it was loaded later.
    for (const auto& [key, file] : files) {
        if (!file.problem.empty()) {
            checked.problem = file.problem;
            return;
        }
    }
    // Gives nullptr for an absent setting and for one without text, such as a pkcs11: URI, so that
    // each check below is skipped when it has nothing to work on. The pointers lead into files,
    // which must keep its entries from here on.
    auto text = [&](const std::string& key) -> const std::string* {
        const auto found = files.find(key);
        return found == files.end() || found->second.text.empty() ? nullptr : &found->second.text;
    };
    if (files.count("private_key") > 0) {
        check_key(files["private_key"], checked);
        if (checked.problem) {
            return;
        }
    }

    Cert identity_ca;
    if (const std::string* pem = text("identity_ca")) {
        // The assignment is also the test: an empty optional is false and leaves problem clear for
        // the next step.
        if ((checked.problem = authority_problem(kAuthPrefix + "identity_ca", *pem, identity_ca))) {
            return;
        }
    }
    Cert own;
    if (const std::string* pem = text("identity_certificate")) {
        own = read_cert(*pem);
        if (!own) {
            checked.problem = kAuthPrefix + "identity_certificate holds no PEM certificate";
            return;
        }
        // Stored before the chain is verified, because the failure message quotes it and the
        // permissions check at the end looks it up among the grants.
        checked.own_subject = subject_of(own.get());
        if (identity_ca) {
            // The context refers to the store, so it is declared second and destroyed first. The
            // nullptr offers no intermediate certificates, so a certificate issued through one
            // fails to verify here.
            Store store = store_with(identity_ca.get());
            StoreContext context(X509_STORE_CTX_new());
            X509_STORE_CTX_init(context.get(), store.get(), own.get(), nullptr);
            if (X509_verify_cert(context.get()) != 1) {
                checked.problem =
                    "the identity certificate " + dump::escape_text(checked.own_subject) +
                    " does not verify against identity_ca: " +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
                return;
            }
        }
    }
    Cert permissions_ca;
    if (const std::string* pem = text("permissions_ca")) {
        if ((checked.problem =
                 authority_problem(kAccessPrefix + "permissions_ca", *pem, permissions_ca))) {
            return;
        }
    }
    // Without this authority no signature can be checked, so the governance and permissions
    // contents are not examined and protection stays empty, which also makes check_settings skip
    // its Discovery Server test.
    if (!permissions_ca) {
        return;
    }
    std::string problem;
    if (const std::string* smime = text("governance")) {
        const auto content =
            signed_content(kAccessPrefix + "governance", *smime, permissions_ca.get(), problem);
        if (!content) {
            checked.problem = problem;
            return;
        }
        // Asked first because it can say why no rule fits, where governance_protection would only
        // return nullopt. protection may still end up empty, when the rule for this domain lacks a
        // kind or has an unknown one.
        if ((checked.problem = governance_problem(*content, domain))) {
            return;
        }
        checked.protection = governance_protection(*content, domain);
    }
    if (const std::string* smime = text("permissions")) {
        const auto content =
            signed_content(kAccessPrefix + "permissions", *smime, permissions_ca.get(), problem);
        if (!content) {
            checked.problem = problem;
            return;
        }
        // Without a certificate there is no subject to look for among the grants, so only the
        // document's signature has been checked.
        if (own) {
            checked.problem = permissions_problem(*content, checked.own_subject, domain);
        }
    }
}

}  // namespace

// For rtps ENCRYPT, discovery SIGN and liveliness NONE, participant is 0x80000003 (valid, rtps and
// discovery protected) and plugin is 0x80000001 (valid, rtps encrypted).
AnnouncedMasks masks_of(const Protection& protection) {
    const KindBits rtps = bits_of(protection.rtps);
    const KindBits discovery = bits_of(protection.discovery);
    const KindBits liveliness = bits_of(protection.liveliness);
    AnnouncedMasks masks{kMaskValid, kMaskValid};
    masks.participant |= (rtps.protected_ ? kRtpsProtected : 0) |
                         (discovery.protected_ ? kDiscoveryProtected : 0) |
                         (liveliness.protected_ ? kLivelinessProtected : 0);
    masks.plugin |= (rtps.encrypted ? kRtpsEncrypted : 0) |
                    (discovery.encrypted ? kDiscoveryEncrypted : 0) |
                    (liveliness.encrypted ? kLivelinessEncrypted : 0) |
                    (rtps.origin_authenticated ? kRtpsOriginAuthenticated : 0) |
                    (discovery.origin_authenticated ? kDiscoveryOriginAuthenticated : 0) |
                    (liveliness.origin_authenticated ? kLivelinessOriginAuthenticated : 0);
    return masks;
}

std::optional<Protection> protection_of(const AnnouncedMasks& masks) {
    // Each kind takes its protected bit from one mask and its other two from the other, so one
    // valid mask alone is not enough.
    if ((masks.participant & kMaskValid) == 0 || (masks.plugin & kMaskValid) == 0) {
        return std::nullopt;
    }
    auto kind = [&](std::uint32_t protected_bit, std::uint32_t encrypted_bit,
                    std::uint32_t origin_bit) {
        return kind_of({(masks.participant & protected_bit) != 0,
                        (masks.plugin & encrypted_bit) != 0, (masks.plugin & origin_bit) != 0});
    };
    return Protection{
        kind(kRtpsProtected, kRtpsEncrypted, kRtpsOriginAuthenticated),
        kind(kDiscoveryProtected, kDiscoveryEncrypted, kDiscoveryOriginAuthenticated),
        kind(kLivelinessProtected, kLivelinessEncrypted, kLivelinessOriginAuthenticated)};
}

bool masks_match(const AnnouncedMasks& own, const AnnouncedMasks& remote) {
    auto matches = [](std::uint32_t mine, std::uint32_t theirs) {
        // Whole words are compared, so bits that have no constant here count too: 0x80000001 does
        // not match 0x80000003. A word without the valid bit on either side matches anything.
        return (mine & kMaskValid) == 0 || (theirs & kMaskValid) == 0 || mine == theirs;
    };
    return matches(own.participant, remote.participant) && matches(own.plugin, remote.plugin);
}

std::string describe(const Protection& protection) {
    return std::string("rtps ") + kind_name(protection.rtps) + ", discovery " +
           kind_name(protection.discovery) + ", liveliness " + kind_name(protection.liveliness);
}

std::optional<Protection> governance_protection(const std::string& governance,
                                                std::uint32_t domain) {
    tinyxml2::XMLDocument document;
    const auto rules = items(document, governance, "domain_access_rules", "domain_rule");
    std::optional<Protection> found;
    for (const XMLElement* rule : rules.value_or(std::vector<const XMLElement*>{})) {
        if (!covers(rule->FirstChildElement("domains"), domain).value_or(false)) {
            continue;
        }
        const auto rtps = protection_kind(rule->FirstChildElement("rtps_protection_kind"));
        const auto discovery =
            protection_kind(rule->FirstChildElement("discovery_protection_kind"));
        const auto liveliness =
            protection_kind(rule->FirstChildElement("liveliness_protection_kind"));
        // The loop has no break, so a later rule for the domain replaces an earlier one, even with
        // nullopt when one of its three kinds is missing or unknown.
        found = rtps && discovery && liveliness
                    ? std::optional<Protection>(Protection{*rtps, *discovery, *liveliness})
                    : std::nullopt;
    }
    return found;
}

std::optional<std::string> governance_problem(const std::string& governance, std::uint32_t domain) {
    tinyxml2::XMLDocument document;
    const auto rules = items(document, governance, "domain_access_rules", "domain_rule");
    if (!rules) {
        return "the governance is not XML that Fast DDS can read: " +
               dump::escape_text(document.ErrorStr());
    }
    for (const XMLElement* rule : *rules) {
        // A rule whose domains are missing or unreadable counts as not covering the domain, and
        // the first rule that does cover it is enough.
        if (covers(rule->FirstChildElement("domains"), domain).value_or(false)) {
            return std::nullopt;
        }
    }
    return "the governance has no rule for domain " + std::to_string(domain) +
           " (make the keys with that domain in the table)";
}

std::optional<std::string> permissions_problem(const std::string& permissions,
                                               const std::string& subject, std::uint32_t domain) {
    tinyxml2::XMLDocument document;
    const auto grants = items(document, permissions, "permissions", "grant");
    if (!grants) {
        return "the permissions are not XML that Fast DDS can read: " +
               dump::escape_text(document.ErrorStr());
    }
    const XMLElement* granted = nullptr;
    // An empty result means that granted was set, so the loop below uses it without a null test.
    if (auto problem = grant_problem(*grants, subject, granted)) {
        return problem;
    }
    // Empty means that no allow_rule named a readable domain, and the permissions then pass. With
    // rules for 3 and 7 it is true on domain 7 and false on domain 5, and only false is refused.
    std::optional<bool> allowed;
    for (const XMLElement* rule = granted->FirstChildElement("allow_rule"); rule != nullptr;
         rule = rule->NextSiblingElement("allow_rule")) {
        if (const auto inside = covers(rule->FirstChildElement("domains"), domain)) {
            allowed = allowed.value_or(false) || *inside;
        }
    }
    if (!allowed.value_or(true)) {
        return "the permissions grant nothing on domain " + std::to_string(domain) +
               " (make the keys with that domain in the table)";
    }
    return std::nullopt;
}

std::optional<std::string> unprotected_key(const std::string& path, mode_t mode) {
    // Only the read and write bits for others count: 0640 passes, while 0644 is reported as
    // readable and 0666 as readable and writable.
    const bool readable = (mode & S_IROTH) != 0;
    const bool writable = (mode & S_IWOTH) != 0;
    if (!readable && !writable) {
        return std::nullopt;
    }
    char octal[8];
    // Masking with 07777 drops the file type bits that stat includes, so 0100644 prints as 0644.
    // At most four digits remain, which fit the buffer with their null.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return "the private key " + dump::escape_text(path) + " is " +
           (readable && writable ? "readable and writable"
            : readable           ? "readable"
                                 : "writable") +
           " by others than its owner and group (mode " + octal + ")";
}

bool enabled(const DomainParticipantQos& qos) {
    // The property's presence is what counts; its value is not looked at.
    return property(qos, "dds.sec.auth.plugin") != nullptr;
}

// Whether the participant is to find its peers through a Discovery Server: as a client, super
// client or server in its profile, or sent to one by ROS_DISCOVERY_SERVER, which Fast DDS reads
// when a profile leaves discovery as it is.
bool through_discovery_server(const DomainParticipantQos& qos) {
    using Protocol = dds::DiscoveryProtocol;
    const auto protocol = qos.wire_protocol().builtin.discovery_config.discoveryProtocol;
    if (protocol == Protocol::CLIENT || protocol == Protocol::SUPER_CLIENT ||
        protocol == Protocol::SERVER || protocol == Protocol::BACKUP) {
        return true;
    }
    dds::ServerList servers;
    // The environment is asked only while the protocol is SIMPLE, and it counts only when it
    // yields at least one server.
    return protocol == Protocol::SIMPLE && dds::servers_from_environment(servers) &&
           !servers.empty();
}

CheckedSettings check_settings(const DomainParticipantQos& qos, std::uint32_t domain) {
    CheckedSettings checked;
    // Without an authentication plugin the result stays empty: no problem, no notes and no
    // protection.
    if (enabled(qos)) {
        check_files(qos, domain, checked);
        // Fast DDS 2.9.1 asserts that a protected message has a receiver, and a participant of a
        // Discovery Server sends some with none: a server aborted 0.1 s after its start, and
        // clients matched no one through an unsecured server and aborted as they left.
        if (!checked.problem && checked.protection &&
            checked.protection->rtps != ProtectionKind::none && through_discovery_server(qos)) {
            checked.problem =
                "a bus whose governance protects every RTPS message cannot use a Discovery "
                "Server (ROS_DISCOVERY_SERVER, or a client's role in the profile): Fast DDS "
                "matches no peer through one and aborts on an assertion";
        }
    }
    return checked;
}

void withhold_physical_data(DomainParticipantQos& qos) {
    auto& all = qos.properties().properties();
    // remove_if only moves the kept entries forward, in their order, and erase then cuts the
    // leftover tail. all is a reference, so the entries disappear from qos itself.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const auto& entry) {
                                 return entry.name().rfind("fastdds.physical_data.", 0) == 0;
                             }),
              all.end());
}

}  // namespace korvan::security
