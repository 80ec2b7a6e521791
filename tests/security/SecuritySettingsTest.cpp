// The security settings' pure checks and the admission of secure peers, without a bus: the
// documents as text, subjects and GUID prefixes as bytes.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "CertificateSubject.hpp"
#include "Security.hpp"
#include "SecuritySettings.hpp"

namespace {

using namespace korvan::security;
using namespace std::chrono_literals;
using korvan::dds::rtps::GUID_t;

// The rules go in as they are, without escaping, so that a case can pass XML comments and several
// rules in one string.
std::string governance(const std::string& rules) {
    return "<?xml version=\"1.0\"?>\n<dds><domain_access_rules>" + rules +
           "</domain_access_rules></dds>\n";
}

// Takes the inside of the domains element, an id or an id_range, and gives all three protections
// the same kind. A test that reads such a rule back therefore expects three equal values.
std::string rule(const std::string& domains, const std::string& kind = "ENCRYPT") {
    return "<domain_rule><domains>" + domains + "</domains><discovery_protection_kind>" + kind +
           "</discovery_protection_kind><liveliness_protection_kind>" + kind +
           "</liveliness_protection_kind><rtps_protection_kind>" + kind +
           "</rtps_protection_kind></domain_rule>";
}

// The subject with CN first, the order in which the permissions have to name it. kGnss further
// down is the same subject in OpenSSL's one-line form, which runs the other way.
const std::string kSubject = "CN=Gnss_Service,O=Korvan Bus,C=DE";

std::string permissions(const std::string& grants) {
    return "<?xml version=\"1.0\"?>\n<dds><permissions>" + grants + "</permissions></dds>\n";
}

// The default is DENY, so a grant allows only what its rules name. The subject is written as
// given, blanks and order included, which some cases below depend on.
std::string grant(const std::string& subject, const std::string& rules) {
    return "<grant name=\"g\"><subject_name>" + subject + "</subject_name>" + rules +
           "<default>DENY</default></grant>";
}

std::string allow(const std::string& domains) {
    return "<allow_rule><domains>" + domains +
           "</domains><publish><topics><topic>Command</topic></topics></publish></allow_rule>";
}

// A case that expects a problem has one bad document and one good one, so the text it looks for
// can only come from the document the case is about.
struct DocumentCase {
    const char* name;
    std::string governance;
    std::string permissions;
    // Empty when the settings serve domain 7.
    std::string says;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DocumentCase. The table gives no name generator, so the cases are numbered, and this is what
// puts a readable name beside a failed one.
void PrintTo(const DocumentCase& c, std::ostream* os) {
    *os << c.name;
}

class Documents : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(Documents, ServeDomainSevenOrSayWhyNot) {
    const DocumentCase& c = GetParam();
    // The permissions are looked at only when the governance has no problem. A case about
    // permissions therefore needs a good governance, or its message would never be reached.
    auto problem = governance_problem(c.governance, 7);
    if (!problem) {
        problem = permissions_problem(c.permissions, kSubject, 7);
    }
    if (c.says.empty()) {
        EXPECT_FALSE(problem) << *problem;
    } else {
        // Has to be an ASSERT: the next line dereferences the problem, which is not allowed when
        // there is none.
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    }
}

// These two are initialized in the order in which they stand, and the second is built from
// kSubject, so they must stay below it.
const std::string kGoodGovernance = governance(rule("<id>7</id>"));
const std::string kGoodPermissions = permissions(grant(kSubject, allow("<id>7</id>")));

// The ranges are tried around domain 7: 5 to 9 holds it, 5 with no upper end holds it too, and 1
// to 6 stops one short. For subjects, blanks around the attributes do not matter but their order
// does: the spaced grant serves, while the one that begins with C=DE gets a message of its own,
// since it names the right certificate the wrong way round.
INSTANTIATE_TEST_SUITE_P(
    Table, Documents,
    ::testing::Values(
        DocumentCase{"Good", kGoodGovernance, kGoodPermissions, ""},
        DocumentCase{"GovernanceRange",
                     governance(rule("<id_range><min>5</min><max>9</max></id_range>")),
                     kGoodPermissions, ""},
        DocumentCase{"GovernanceOpenRange", governance(rule("<id_range><min>5</min></id_range>")),
                     kGoodPermissions, ""},
        DocumentCase{"GovernanceRangeBelow",
                     governance(rule("<id_range><min>1</min><max>6</max></id_range>")),
                     kGoodPermissions, "the governance has no rule for domain 7"},
        DocumentCase{"GovernanceOtherDomain", governance(rule("<id>0</id>")), kGoodPermissions,
                     "the governance has no rule for domain 7"},
        // Read by string search, these counted: Fast DDS does not read comments.
        DocumentCase{"GovernanceRuleInAComment",
                     governance("<!-- " + rule("<id>7</id>") + " -->" + rule("<id>0</id>")),
                     kGoodPermissions, "the governance has no rule for domain 7"},
        DocumentCase{"GovernanceNotXml", "<dds><domain_access_rules>", kGoodPermissions,
                     "the governance is not XML that Fast DDS can read"},
        DocumentCase{"GrantInAComment", kGoodGovernance,
                     permissions("<!-- " + grant(kSubject, allow("<id>7</id>")) + " -->"),
                     "the permissions grant nothing to this participant's certificate"},
        DocumentCase{"GrantToAnother", kGoodGovernance,
                     permissions(grant("CN=Nav_Service,O=Korvan Bus,C=DE", allow("<id>7</id>"))),
                     "the permissions grant nothing to this participant's certificate"},
        DocumentCase{"GrantInOpensslOrder", kGoodGovernance,
                     permissions(grant("C=DE,O=Korvan Bus,CN=Gnss_Service", allow("<id>7</id>"))),
                     "names the certificate's attributes in another order"},
        DocumentCase{
            "GrantSpacedAttributes", kGoodGovernance,
            permissions(grant(" CN=Gnss_Service, O=Korvan Bus, C=DE ", allow("<id>7</id>"))), ""},
        DocumentCase{"GrantOnAnotherDomain", kGoodGovernance,
                     permissions(grant(kSubject, allow("<id>0</id>"))),
                     "the permissions grant nothing on domain 7"},
        // Another participant's grant on domain 7 gives this one nothing there.
        DocumentCase{"OnlyAnotherGrantOnTheDomain", kGoodGovernance,
                     permissions(grant(kSubject, allow("<id>0</id>")) +
                                 grant("CN=Nav_Service,O=Korvan Bus,C=DE", allow("<id>7</id>"))),
                     "the permissions grant nothing on domain 7"},
        DocumentCase{"DomainOnlyDenied", kGoodGovernance,
                     permissions(grant(kSubject, allow("<id>0</id>") +
                                                     "<deny_rule><domains><id>7</id></domains>"
                                                     "</deny_rule>")),
                     "the permissions grant nothing on domain 7"},
        DocumentCase{"PermissionsNotXml", kGoodGovernance, "<dds><permissions><grant>",
                     "the permissions are not XML that Fast DDS can read"}));

TEST(GovernanceProtection, IsTheLastRuleForTheDomainAsFastDdsTakesIt) {
    EXPECT_EQ(
        governance_protection(kGoodGovernance, 7),
        (Protection{ProtectionKind::encrypt, ProtectionKind::encrypt, ProtectionKind::encrypt}));
    // Rules one and three both cover domain 7, the third through its range from 6 upwards, and the
    // later one wins: SIGN, not ENCRYPT. The NONE rule between them is for domain 0 and has no
    // effect.
    EXPECT_EQ(governance_protection(governance(rule("<id>7</id>") + rule("<id>0</id>", "NONE") +
                                               rule("<id_range><min>6</min></id_range>", "SIGN")),
                                    7),
              (Protection{ProtectionKind::sign, ProtectionKind::sign, ProtectionKind::sign}));
    // No protection comes back in two cases: when no rule covers the domain, and when the rule
    // that covers it has a kind that is not known. Neither is taken for a protection of kind none.
    EXPECT_FALSE(governance_protection(kGoodGovernance, 0));
    EXPECT_FALSE(governance_protection(governance(rule("<id>7</id>", "SCRAMBLE")), 7));
}

TEST(AnnouncedProtection, MasksSayWhatTheGovernanceSaid) {
    const ProtectionKind kinds[] = {ProtectionKind::none, ProtectionKind::sign,
                                    ProtectionKind::encrypt,
                                    ProtectionKind::sign_with_origin_authentication,
                                    ProtectionKind::encrypt_with_origin_authentication};
    // Goes through all 25 pairs of kinds for rtps and discovery, with liveliness kept at SIGN, and
    // turns each into masks and back. A kind that shared its bits with another would come back as
    // the wrong one.
    for (const auto rtps : kinds) {
        for (const auto discovery : kinds) {
            const Protection protection{rtps, discovery, ProtectionKind::sign};
            EXPECT_EQ(protection_of(masks_of(protection)), protection) << describe(protection);
        }
    }
    const auto encrypted =
        masks_of({ProtectionKind::encrypt, ProtectionKind::encrypt, ProtectionKind::encrypt});
    // Differs from the masks above in the rtps kind alone, which is enough for a mismatch.
    const auto signed_ =
        masks_of({ProtectionKind::sign, ProtectionKind::encrypt, ProtectionKind::encrypt});
    EXPECT_TRUE(masks_match(encrypted, encrypted));
    EXPECT_FALSE(masks_match(encrypted, signed_));
    // A participant that announces no attributes (an unsecured one, or an old implementation)
    // is matched, and refused later by the handshake.
    EXPECT_TRUE(masks_match(encrypted, AnnouncedMasks{}));
    // Masks that were not announced give no protection at all, which is not the same as a
    // Protection whose kinds are none.
    EXPECT_FALSE(protection_of(AnnouncedMasks{}));
}

// The group may both read and write (0640 and 0660 pass); a single bit for others is enough for a
// refusal, and the message says which access they have.
TEST(PrivateKeyMode, OthersThanOwnerAndGroupMayNeitherReadNorWrite) {
    struct Case {
        mode_t mode;
        const char* says;  // empty: accepted
    };
    for (const Case c :
         {Case{0600, ""}, Case{0400, ""}, Case{0640, ""}, Case{0660, ""},
          Case{0644, "is readable by others than its owner and group (mode 0644)"},
          Case{0602, "is writable by others"}, Case{0666, "is readable and writable by others"},
          Case{0604, "is readable by others"}}) {
        // The mode is passed as stat() reports it, with the file type in the upper bits. The 0644
        // case expects the message to show "mode 0644", so those upper bits must not be printed.
        const auto problem = unprotected_key("/keys/key.pem", S_IFREG | c.mode);
        if (std::string(c.says).empty()) {
            EXPECT_FALSE(problem) << std::oct << c.mode << ": " << *problem;
        } else {
            ASSERT_TRUE(problem) << std::oct << c.mode;
            EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
            EXPECT_NE(problem->find("/keys/key.pem"), std::string::npos) << *problem;
        }
    }
}

// --- subjects and the GUID prefix that proves one ---

// The GUID prefix Fast DDS gives the holder of a certificate with this subject (PKIDH's
// adjust_participant_key): a leading 1, the first 47 bits of the SHA-256 of the DER subject,
// then six bytes of its own.
GuidPrefix prefix_of(const std::vector<std::pair<std::string, int>>& attributes) {
    // Each attribute has to hold an equals sign, since it is split at the first one. The type is
    // part of the DER encoding: the same text as PrintableString and as UTF8String gives two
    // different hashes, and so two prefixes.
    X509_NAME* name = X509_NAME_new();
    for (const auto& [attribute, type] : attributes) {
        const auto equals = attribute.find('=');
        const std::string value = attribute.substr(equals + 1);
        // The -1 appends the entry and the 0 makes it a component of its own, so the order of the
        // list is the order in the encoding, and a reordered list hashes differently.
        X509_NAME_add_entry_by_txt(name, attribute.substr(0, equals).c_str(), type,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_NAME_digest(name, EVP_sha256(), md, &length);
    X509_NAME_free(name);
    GuidPrefix prefix{};
    // The hash moves right by one bit to make room for the leading 1. With md[0] = 0xA5 and md[1]
    // = 0x3C, the first byte is 0x80 | 0x52 = 0xD2 and the second is 0x80 | 0x1E = 0x9E, its top
    // bit being the last bit of md[0]. Six bytes hold 1 + 47 bits, so the lowest bit of md[5] is
    // dropped.
    prefix[0] = static_cast<std::uint8_t>(0x80 | (md[0] >> 1));
    for (int i = 1; i < 6; ++i) {
        prefix[i] = static_cast<std::uint8_t>((md[i - 1] << 7) | (md[i] >> 1));
    }
    // Fixed values, 0x46 to 0x4B, so that two calls for the same subject give equal prefixes.
    for (int i = 6; i < 12; ++i) {
        prefix[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    return prefix;
}

// As openssl req -subj writes a subject: C a PrintableString, the rest UTF8String.
GuidPrefix prefix_of(const std::string& cn) {
    // The attributes stand in the order C, O, CN, the order of the one-line form that a peer
    // announces, so a prefix made here and an announced subject can be compared.
    return prefix_of(
        {{"C=DE", MBSTRING_ASC}, {"O=Korvan Bus", MBSTRING_ASC}, {"CN=" + cn, MBSTRING_ASC}});
}

TEST(SubjectProof, APrefixCarriesTheHashOfOneSubjectOnly) {
    struct Case {
        const char* name;
        GuidPrefix prefix;
        std::string announced;
        bool carries;
    };
    GuidPrefix bit_flipped = prefix_of("Gnss_Service");
    // Byte 5 is the last one that carries the hash, and this is a single bit of it, so the check
    // has to compare the hash to its end.
    bit_flipped[5] ^= 0x02;
    GuidPrefix last_bit_free = prefix_of("Gnss_Service");
    last_bit_free[6] ^= 0xFF;  // not part of the hash
    // Most cases keep the prefix of Gnss_Service and change only the announced text. The escaped
    // case spells the underscore as a backslash, x and 5F: it would match if the escape were
    // decoded, and it is expected not to.
    const std::vector<Case> cases = {
        {"its own", prefix_of("Gnss_Service"), "/C=DE/O=Korvan Bus/CN=Gnss_Service", true},
        {"another's name", prefix_of("Nav_Service"), "/C=DE/O=Korvan Bus/CN=Gnss_Service", false},
        {"another organization", prefix_of("Gnss_Service"), "/C=DE/O=Korvan Bux/CN=Gnss_Service",
         false},
        {"attributes reordered", prefix_of("Gnss_Service"), "/CN=Gnss_Service/O=Korvan Bus/C=DE",
         false},
        {"one bit of the hash changed", bit_flipped, "/C=DE/O=Korvan Bus/CN=Gnss_Service", false},
        {"the bytes after the hash are the participant's", last_bit_free,
         "/C=DE/O=Korvan Bus/CN=Gnss_Service", true},
        {"a PrintableString holding an underscore, which it cannot",
         prefix_of({{"C=DE", MBSTRING_ASC},
                    {"O=Korvan Bus", V_ASN1_PRINTABLESTRING},
                    {"CN=Gnss_Service", V_ASN1_PRINTABLESTRING}}),
         "/C=DE/O=Korvan Bus/CN=Gnss_Service", false},
        {"RFC 2253, which Fast DDS does not announce", prefix_of("Gnss_Service"), kSubject, false},
        {"an escaped character", prefix_of("Gnss_Service"),
         "/C=DE/O=Korvan Bus/CN=Gnss\\x5FService", false},
        {"nothing", prefix_of("Gnss_Service"), "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix_carries_subject(c.prefix, c.announced), c.carries) << c.name;
    }
}

// The announced text does not say which string type each attribute has, so the check has to try
// the possible ones. Here O and CN are PrintableStrings, unlike in the prefixes made from a common
// name alone, and the prefix must still be recognized.
TEST(SubjectProof, AllOfAPrintableSubjectsEncodingsAreTried) {
    // "Gnss_Service" has an underscore, which PrintableString lacks; these have none.
    const auto prefix = prefix_of({{"C=DE", MBSTRING_ASC},
                                   {"O=Korvan Bus", V_ASN1_PRINTABLESTRING},
                                   {"CN=Gnss Service", V_ASN1_PRINTABLESTRING}});
    EXPECT_TRUE(prefix_carries_subject(prefix, "/C=DE/O=Korvan Bus/CN=Gnss Service"));
}

// The common name is found whether it comes first or last, and is empty when there is none.
// Turning a subject into the one-line form reverses its attributes; replacing the common name
// leaves the others as they are.
TEST(Subjects, AreReadEitherWayOpensslWritesThem) {
    EXPECT_EQ(common_name(kSubject), "Gnss_Service");
    EXPECT_EQ(common_name("/C=DE/O=Korvan Bus/CN=Gnss_Service"), "Gnss_Service");
    EXPECT_EQ(common_name("/C=DE/O=Korvan Bus"), "");
    EXPECT_EQ(one_line_subject(kSubject), "/C=DE/O=Korvan Bus/CN=Gnss_Service");
    EXPECT_EQ(with_common_name("/C=DE/O=Korvan Bus/CN=Gnss_Service", "Nav_Service"),
              "/C=DE/O=Korvan Bus/CN=Nav_Service");
}

// --- admission ---

GUID_t guid_with(const GuidPrefix& prefix) {
    GUID_t guid;
    std::copy(prefix.begin(), prefix.end(), guid.guidPrefix.value);
    // The entity is the participant itself. It is part of the GUID as printed, and the tests below
    // put that text into the log lines they relay.
    guid.entityId = korvan::dds::rtps::c_EntityId_RTPSParticipant;
    return guid;
}

const Protection kEncrypted{ProtectionKind::encrypt, ProtectionKind::encrypt,
                            ProtectionKind::encrypt};

struct AdmissionCase {
    const char* name;
    GuidPrefix prefix;                 // as the handshake proved it
    std::string participant_name;      // announced
    std::string subject;               // announced
    AnnouncedMasks masks;              // announced
    bool authorized;                   // by Fast DDS
    std::string line;                  // the start of the one line logged
    // Three outcomes: no value for a refused peer, an empty string for one admitted without an
    // announced subject, and otherwise the certificate's name.
    std::optional<std::string> bound;  // the certificate name sources are checked against
};

void PrintTo(const AdmissionCase& c, std::ostream* os) {
    *os << c.name;
}

class Admissions : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admissions, NameAPeerByWhatItsHandshakeProved) {
    const AdmissionCase& c = GetParam();
    Admission admission;
    // Has to come before any peer: it gives the participant's own subject and protection, against
    // which the announcements and proofs are held.
    admission.expect("CN=Gnss_Hardware_Service,O=Korvan Bus,C=DE", kEncrypted);
    const GUID_t guid = guid_with(c.prefix);
    // One fixed instant for both calls, so that no time passes between them and nothing that
    // depends on elapsed time can add a line.
    const auto now = Admission::Clock::time_point{};
    // Discovery comes first and the verdict of the handshake second, as two separate events. The
    // announced name, subject and masks are handed over only in the first, so the second relies on
    // what was kept for this GUID.
    auto first = admission.discovered(guid, c.participant_name, c.subject, c.masks, now);
    auto second =
        c.authorized ? admission.authorized(guid, now) : admission.unauthorized(guid, now);
    // The lines of both steps are put together, and an admission brings its line in a separate
    // field. The test thus does not care at which step a peer is judged, only that exactly one
    // line results from the two.
    std::vector<std::string> lines = first.lines;
    lines.insert(lines.end(), second.lines.begin(), second.lines.end());
    if (first.admitted) {
        lines.push_back(first.admitted->line);
    }
    if (second.admitted) {
        lines.push_back(second.admitted->line);
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // Only the start is compared, because one of the refusals goes on with the GUID prefix.
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    // A refused peer must leave no name behind, since the sources of messages are checked against
    // the name stored here.
    EXPECT_EQ(admission.certificates.name_of(guid.guidPrefix), c.bound);
}

const std::string kGnss = "/C=DE/O=Korvan Bus/CN=Gnss_Service";
const auto kMasks = masks_of(kEncrypted);

// A hash cannot be turned back into a name, so a proven certificate can be named only by trying
// candidates. Nav_Service is recognized when the peer also uses it as its participant name, and
// Gnss_Hardware_Service because it is the subject given to expect(). When the peer takes
// Gnss_Service for both name and subject, no candidate fits and the line speaks of another
// certificate. ForeignAuthority shows that a prefix and subject that agree do not help a peer
// whose handshake failed.
INSTANTIATE_TEST_SUITE_P(
    Table, Admissions,
    ::testing::Values(
        AdmissionCase{"Honest", prefix_of("Gnss_Service"), "Gnss_Service", kGnss, kMasks, true,
                      "discovered participant Gnss_Service (certificate Gnss_Service)",
                      "Gnss_Service"},
        AdmissionCase{"ForgedSubjectNamedByItsParticipantName", prefix_of("Nav_Service"),
                      "Nav_Service", kGnss, kMasks, true,
                      "refused participant Nav_Service: it announced the certificate "
                      "Gnss_Service, but its handshake proved the certificate Nav_Service",
                      std::nullopt},
        AdmissionCase{"ForgedSubjectOfThisParticipantsOwnCertificate",
                      prefix_of("Gnss_Hardware_Service"), "Gnss_Service", kGnss, kMasks, true,
                      "refused participant Gnss_Service: it announced the certificate "
                      "Gnss_Service, but its handshake proved the certificate "
                      "Gnss_Hardware_Service",
                      std::nullopt},
        AdmissionCase{"ForgedSubjectAndName", prefix_of("Nav_Service"), "Gnss_Service", kGnss,
                      kMasks, true,
                      "refused participant Gnss_Service: it announced the certificate "
                      "Gnss_Service, but its handshake proved another certificate, none that "
                      "this participant knows (GUID prefix ",
                      std::nullopt},
        AdmissionCase{"NoSubjectAnnounced", prefix_of("Gnss_Service"), "Gnss_Service", "", kMasks,
                      true, "discovered participant Gnss_Service (certificate name not announced)",
                      ""},
        AdmissionCase{"OtherGovernance", prefix_of("Gnss_Service"), "Gnss_Service", kGnss,
                      masks_of({ProtectionKind::sign, ProtectionKind::sign, ProtectionKind::sign}),
                      true,
                      "refused participant Gnss_Service: its governance protects the bus "
                      "otherwise (rtps SIGN, discovery SIGN, liveliness SIGN) than this one (rtps "
                      "ENCRYPT, discovery ENCRYPT, liveliness ENCRYPT), so Fast DDS ignores it",
                      std::nullopt},
        AdmissionCase{"Unsecured", prefix_of("Gnss_Service"), "Intruder", "", AnnouncedMasks{},
                      false,
                      "refused participant Intruder: it has no certificate (an unsecured "
                      "participant)",
                      std::nullopt},
        AdmissionCase{"ForeignAuthority", prefix_of("Gnss_Service"), "Gnss_Service", kGnss, kMasks,
                      false,
                      "refused participant Gnss_Service: its certificate did not authenticate "
                      "against this bus's authority",
                      std::nullopt}));

TEST(Admission, RefusalsOfAFloodAreCountedNotEachWritten) {
    Admission admission;
    admission.expect("CN=Gnss_Hardware_Service,O=Korvan Bus,C=DE", kEncrypted);
    const auto start = Admission::Clock::time_point{};
    std::size_t written = 0;
    for (int i = 0; i < 5000; ++i) {
        // Each round is a new participant: the last two bytes hold the counter, 0x13 and 0x87 for
        // 4999. Repeats are therefore recognized by what the line says and not by the GUID.
        GuidPrefix prefix{};
        prefix[0] = 0x01;
        prefix[10] = static_cast<std::uint8_t>(i >> 8);
        prefix[11] = static_cast<std::uint8_t>(i);
        const GUID_t guid = guid_with(prefix);
        // One millisecond apart, so the last refusal comes at 4.999 s, and the relay at 11 s is
        // the first call late enough to bring the summary.
        const auto at = start + std::chrono::milliseconds(i);
        written += admission.discovered(guid, "Intruder", "", AnnouncedMasks{}, at).lines.size();
        written += admission.unauthorized(guid, at).lines.size();
    }
    EXPECT_EQ(written, 1u);
    // An unrelated warning is enough to bring out the summary, which comes before the warning
    // itself. Of 5000 refusals one was written, which leaves 4999 repeats.
    const auto later = admission.relay("Fast DDS warning [RTPS]: something", start + 11s);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0],
              "refused participant Intruder: it has no certificate (an unsecured participant) ... "
              "repeated 4999 times in the last 11 s");
}

TEST(Admission, AccessControlsRefusalNamesThePeer) {
    Admission admission;
    admission.expect("CN=Gnss_Hardware_Service,O=Korvan Bus,C=DE", kEncrypted);
    const GUID_t guid = guid_with(prefix_of("Nav_Service"));
    const auto now = Admission::Clock::time_point{};
    // The result is not needed: the call is made so that the name is known for this GUID when the
    // log line below mentions it.
    admission.discovered(guid, "Nav_Service", "/C=DE/O=Korvan Bus/CN=Nav_Service", kMasks, now);
    std::ostringstream text;
    text << guid;
    // The log line identifies the peer only by its GUID as text, printed here by the same
    // operator. The reason is what stands between the parentheses; the full stop after them is
    // dropped.
    const auto lines =
        admission.relay("Fast DDS error [SECURITY]: Error validating remote permissions for " +
                            text.str() + " (Remote participant PermissionsCA differs from local).",
                        now);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "refused participant Nav_Service: its permissions were not accepted: "
                         "Remote participant PermissionsCA differs from local"});
    // Fast DDS 3 tells the listener of a participant only once authorized: one refused before
    // is named by its GUID alone, and never admitted after.
    const GUID_t unseen = guid_with(prefix_of("Gnss_Service"));
    std::ostringstream unseen_text;
    unseen_text << unseen;
    // Here the full stop stands inside the parentheses and is kept, so the expected line ends with
    // one.
    EXPECT_EQ(
        admission.relay("Fast DDS error [SECURITY]: Error validating remote permissions for " +
                            unseen_text.str() + " (Cannot read as PKCS7 the permissions file.)",
                        now),
        std::vector<std::string>{"refused participant (name not yet known): its permissions "
                                 "were not accepted: Cannot read as PKCS7 the permissions "
                                 "file."});
    // The subject, the masks and the handshake are all in order here, yet the peer stays out: the
    // refusal is remembered under its GUID, even though it came before the discovery.
    EXPECT_FALSE(admission.discovered(unseen, "Gnss_Service", kGnss, kMasks, now).admitted);
    EXPECT_FALSE(admission.authorized(unseen, now).admitted);
    // Fast DDS tries again; it was said once.
    EXPECT_EQ(admission.relay("Fast DDS error [SECURITY]: Error checking remote participant  " +
                                  text.str() + " (Not found a rule allowing to use the domain_id).",
                              now),
              std::vector<std::string>{});
}

}  // namespace
