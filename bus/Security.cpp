#include "Security.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "Dump.hpp"

namespace korvan::security {
namespace {

using eprosima::fastdds::dds::DomainParticipantQos;

const std::string kAuthPrefix = "dds.sec.auth.builtin.PKI-DH.";
const std::string kAccessPrefix = "dds.sec.access.builtin.Access-Permissions.";

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Pkcs7 = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;

const std::string* property(const DomainParticipantQos& qos, const std::string& name) {
    for (const auto& entry : qos.properties().properties()) {
        if (entry.name() == name) {
            return &entry.value();
        }
    }
    return nullptr;
}

// A setting's file, or why Fast DDS could not read it.
struct Loaded {
    std::string text;
    std::string problem;
};

Loaded load(const std::string& setting, const std::string& uri) {
    const std::string shown = setting + " (" + dump::escape_text(uri) + ")";
    if (uri.rfind("file:", 0) != 0) {
        return {{},
                uri.rfind("data:", 0) == 0 || uri.rfind("pkcs11:", 0) == 0
                    ? std::string()
                    : shown + " is not a URI: write file:///absolute/path"};
    }
    if (uri.rfind("file:///", 0) != 0) {
        return {{}, shown + ": Fast DDS reads only file:///absolute/path URIs"};
    }
    const std::string path = uri.substr(std::strlen("file://"));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {{}, "cannot read " + shown + ": " + std::strerror(errno)};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return {text.str(), {}};
}

Cert read_cert(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string subject_of(X509* cert) {
    Bio out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The attributes of a subject written either way openssl does: RFC 2253 (CN=a,O=b,C=DE) or
// one line (/C=DE/O=b/CN=a).
std::vector<std::string> attributes(const std::string& subject) {
    std::vector<std::string> parts;
    const bool one_line = !subject.empty() && subject[0] == '/';
    std::istringstream in(one_line ? subject.substr(1) : subject);
    for (std::string part; std::getline(in, part, one_line ? '/' : ',');) {
        parts.push_back(trimmed(part));
    }
    return parts;
}

std::vector<std::string> subject_names(const std::string& permissions) {
    static const std::string open = "<subject_name>";
    static const std::string close = "</subject_name>";
    std::vector<std::string> names;
    for (auto at = permissions.find(open); at != std::string::npos;
         at = permissions.find(open, at + 1)) {
        const auto start = at + open.size();
        const auto end = permissions.find(close, start);
        if (end == std::string::npos) {
            break;
        }
        names.push_back(trimmed(permissions.substr(start, end - start)));
    }
    return names;
}

std::optional<std::string> authority_problem(const std::string& setting, const std::string& pem,
                                             Cert& cert) {
    cert = read_cert(pem);
    if (!cert) {
        return setting + " holds no PEM certificate";
    }
    const uint32_t usage = X509_get_key_usage(cert.get());
    if (usage != UINT32_MAX && (usage & KU_DIGITAL_SIGNATURE) == 0) {
        return "the authority in " + setting +
               " lacks digitalSignature in its key usage, which Fast DDS needs to check its "
               "signatures (make it again with scripts/make-bus-keys)";
    }
    return std::nullopt;
}

Store store_with(X509* authority) {
    Store store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), authority);
    return store;
}

// The signed document's content, or nullopt with `problem` set.
std::optional<std::string> signed_content(const std::string& setting, const std::string& smime,
                                          X509* authority, std::string& problem) {
    Bio in(BIO_new_mem_buf(smime.data(), static_cast<int>(smime.size())));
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
    if (PKCS7_verify(p7.get(), nullptr, store.get(), content, out.get(), PKCS7_TEXT) != 1) {
        problem = setting + " is not signed by the permissions authority (permissions_ca)";
        return std::nullopt;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> grant_problem(const std::string& permissions,
                                         const std::string& subject) {
    const auto wanted = attributes(subject);
    auto sorted_wanted = wanted;
    std::sort(sorted_wanted.begin(), sorted_wanted.end());
    for (const auto& name : subject_names(permissions)) {
        auto given = attributes(name);
        if (given == wanted) {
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

// Whether the <domains> of a document name `domain`, by <id> or <id_range>; nullopt when it has
// none.
std::optional<bool> covers(const std::string& document, std::uint32_t domain) {
    static const std::regex id("<id>\\s*([0-9]{1,9})\\s*</id>");
    static const std::regex range(
        "<id_range>\\s*<min>\\s*([0-9]{1,9})\\s*</min>\\s*(<max>\\s*([0-9]{1,9})\\s*</max>)?");
    std::optional<bool> found;
    for (auto it = std::sregex_iterator(document.begin(), document.end(), id);
         it != std::sregex_iterator(); ++it) {
        found = found.value_or(false) || std::stoul((*it)[1]) == domain;
    }
    for (auto it = std::sregex_iterator(document.begin(), document.end(), range);
         it != std::sregex_iterator(); ++it) {
        const bool inside =
            std::stoul((*it)[1]) <= domain && (!(*it)[3].matched || domain <= std::stoul((*it)[3]));
        found = found.value_or(false) || inside;
    }
    return found;
}

std::optional<std::string> check(const DomainParticipantQos& qos, std::uint32_t domain) {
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
    for (const auto& [key, file] : files) {
        if (!file.problem.empty()) {
            return file.problem;
        }
    }
    auto text = [&](const std::string& key) -> const std::string* {
        const auto found = files.find(key);
        return found == files.end() || found->second.text.empty() ? nullptr : &found->second.text;
    };

    Cert identity_ca;
    if (const std::string* pem = text("identity_ca")) {
        if (auto problem = authority_problem(kAuthPrefix + "identity_ca", *pem, identity_ca)) {
            return problem;
        }
    }
    Cert own;
    if (const std::string* pem = text("identity_certificate")) {
        own = read_cert(*pem);
        if (!own) {
            return kAuthPrefix + "identity_certificate holds no PEM certificate";
        }
        if (identity_ca) {
            Store store = store_with(identity_ca.get());
            StoreContext context(X509_STORE_CTX_new());
            X509_STORE_CTX_init(context.get(), store.get(), own.get(), nullptr);
            if (X509_verify_cert(context.get()) != 1) {
                return "the identity certificate " + dump::escape_text(subject_of(own.get())) +
                       " does not verify against identity_ca: " +
                       X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
            }
        }
    }
    Cert permissions_ca;
    if (const std::string* pem = text("permissions_ca")) {
        if (auto problem =
                authority_problem(kAccessPrefix + "permissions_ca", *pem, permissions_ca)) {
            return problem;
        }
    }
    if (!permissions_ca) {
        return std::nullopt;
    }
    std::string problem;
    if (const std::string* smime = text("governance")) {
        const auto content =
            signed_content(kAccessPrefix + "governance", *smime, permissions_ca.get(), problem);
        if (!content) {
            return problem;
        }
        if (!covers(*content, domain).value_or(false)) {
            return "the governance has no rule for domain " + std::to_string(domain) +
                   " (make the keys with that domain in the table)";
        }
    }
    if (const std::string* smime = text("permissions")) {
        const auto content =
            signed_content(kAccessPrefix + "permissions", *smime, permissions_ca.get(), problem);
        if (!content) {
            return problem;
        }
        if (own) {
            if (auto problem_of_grant = grant_problem(*content, subject_of(own.get()))) {
                return problem_of_grant;
            }
        }
        if (!covers(*content, domain).value_or(true)) {
            return "the permissions grant nothing on domain " + std::to_string(domain) +
                   " (make the keys with that domain in the table)";
        }
    }
    return std::nullopt;
}

}  // namespace

bool enabled(const DomainParticipantQos& qos) {
    return property(qos, "dds.sec.auth.plugin") != nullptr;
}

std::optional<std::string> misconfiguration(const DomainParticipantQos& qos, std::uint32_t domain) {
    if (!enabled(qos)) {
        return std::nullopt;
    }
    return check(qos, domain);
}

void withhold_physical_data(DomainParticipantQos& qos) {
    auto& all = qos.properties().properties();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const auto& entry) {
                                 return entry.name().rfind("fastdds.physical_data.", 0) == 0;
                             }),
              all.end());
}

std::string common_name(const std::string& subject) {
    for (const auto& attribute : attributes(subject)) {
        if (attribute.rfind("CN=", 0) == 0) {
            return attribute.substr(3);
        }
    }
    return {};
}

std::string own_certificate_name(const DomainParticipantQos& qos) {
    const std::string* uri = property(qos, kAuthPrefix + "identity_certificate");
    if (uri == nullptr) {
        return {};
    }
    const Loaded loaded = load(kAuthPrefix + "identity_certificate", *uri);
    Cert cert = read_cert(loaded.text);
    return cert ? common_name(subject_of(cert.get())) : std::string();
}

bool is_key_exchange_noise(const std::string& line) {
    return line.find("[SECURITY_CRYPTO]") != std::string::npos &&
           line.find("No key material yet") != std::string::npos;
}

void PeerCertificates::remember(const dds::rtps::GuidPrefix_t& participant, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[participant] = std::move(name);
}

void PeerCertificates::forget(const dds::rtps::GuidPrefix_t& participant) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(participant);
}

std::optional<std::string> PeerCertificates::name_of(const dds::rtps::GuidPrefix_t& participant) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = names_.find(participant);
    if (found == names_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::uint64_t> ReportLimiter::admit(const std::string& kind,
                                                  std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [entry, fresh] = kinds_.try_emplace(kind);
    if (!fresh && now - entry->second.last < period_) {
        ++entry->second.held;
        return std::nullopt;
    }
    entry->second.last = now;
    return std::exchange(entry->second.held, 0);
}

std::optional<Admission::Admitted> Admission::discovered(const dds::rtps::GUID_t& guid,
                                                         std::string name,
                                                         std::string certificate) {
    std::lock_guard<std::mutex> lock(mutex_);
    Candidate& entry = candidates_[guid];
    if (entry.refused || entry.admitted) {
        return std::nullopt;
    }
    entry.name = std::move(name);
    entry.certificate = std::move(certificate);
    entry.discovered = true;
    return admit_if_ready(guid, entry);
}

std::optional<Admission::Admitted> Admission::authorized(const dds::rtps::GUID_t& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    Candidate& entry = candidates_[guid];
    entry.authorized = true;
    return admit_if_ready(guid, entry);
}

std::optional<Admission::Admitted> Admission::admit_if_ready(const dds::rtps::GUID_t& guid,
                                                             Candidate& entry) {
    if (!entry.discovered || !entry.authorized || entry.admitted) {
        return std::nullopt;
    }
    entry.admitted = true;
    ++admitted_;
    certificates.remember(guid.guidPrefix, entry.certificate);
    return Admitted{entry.name,
                    "discovered participant " + dump::escape_text(entry.name) + " (certificate " +
                        (entry.certificate.empty() ? std::string("name not announced")
                                                   : dump::escape_text(entry.certificate)) +
                        ")"};
}

std::optional<std::string> Admission::refused(const dds::rtps::GUID_t& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    Candidate& entry = candidates_[guid];
    if (entry.refused) {
        return std::nullopt;
    }
    entry.refused = true;
    const std::string who =
        entry.name.empty() ? std::string("(name not yet known)") : dump::escape_text(entry.name);
    if (entry.discovered && entry.certificate.empty()) {
        return "refused participant " + who + ": it has no certificate (an unsecured participant)";
    }
    return "refused participant " + who +
           ": its certificate did not authenticate against this bus's authority";
}

bool Admission::gone(const dds::rtps::GUID_t& guid) {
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
                std::ostringstream text;
                text << guid;
                admitted.insert(text.str());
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

bool Admission::fold_noise(const std::string& line, std::string& shown) {
    if (!is_key_exchange_noise(line)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    shown.clear();
    if (admitted_ != noise_reported_at_) {
        noise_reported_at_ = admitted_;
        shown = line + " (while keys are exchanged with a new peer; repeats not shown)";
    }
    return true;
}

bool SourceBinding::vouches(const dds::rtps::GUID_t& writer, const std::string& source,
                            const std::string& topic, std::string& report) {
    const std::optional<std::string> name =
        writer.guidPrefix == own_ ? own_name_ : peers_.name_of(writer.guidPrefix);
    if (name && !name->empty() && *name == source) {
        return true;
    }
    const std::string holder = !name           ? "a participant not authenticated"
                               : name->empty() ? "a participant whose certificate name is not "
                                                 "announced (no dds.cert.sn)"
                                               : "certificate " + dump::escape_text(*name);
    report.clear();
    if (const auto held = limiter_.admit(name.value_or(std::string(1, '\0')) + '\0' + source,
                                         std::chrono::steady_clock::now())) {
        report = "dropped a message on " + dump::escape_text(topic) + " from " + holder +
                 " claiming source " + dump::escape_text(source);
        if (*held > 0) {
            report += " (and " + std::to_string(*held) + " more since the last such line)";
        }
    }
    return false;
}

}  // namespace korvan::security
