// What a participant's announcement says of its name and certificate, read from the datagram as
// Korvan does on Fast DDS 3: on announcements Fast DDS 2.9.1 sent (captured, open and secured),
// and on the same cut short, where nothing may be read past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Announcements.hpp"

namespace {

using korvan::rtps::announced_identity;

std::vector<std::uint8_t> captured(const std::string& name) {
    std::ifstream in(std::string(CAPTURED_DATAGRAMS_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Case {
    const char* file;
    const char* name;
    const char* subject;  // "" for an announcement without an identity token
};

TEST(Announcements, NameAndCertificateSubjectOfCapturedAnnouncements) {
    const Case cases[] = {
        {"captured-open-3125f97935cc", "Gnss_Hardware_Service", ""},
        {"captured-open-aa5784c53d75", "Gnss_Service", ""},
        {"captured-secured-4cbfd8f46004", "Gnss_Hardware_Service",
         "/C=DE/O=Korvan Bus/CN=Gnss_Hardware_Service"},
        {"captured-secured-66f8737a0c20", "Gnss_Service", "/C=DE/O=Korvan Bus/CN=Gnss_Service"},
    };
    for (const auto& c : cases) {
        const auto bytes = captured(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file << " is missing from " CAPTURED_DATAGRAMS_DIR;
        const auto identity = announced_identity(bytes.data(), bytes.size());
        ASSERT_TRUE(identity) << c.file;
        EXPECT_EQ(identity->name, c.name) << c.file;
        EXPECT_EQ(identity->certificate_subject, c.subject) << c.file;
        // The GUID prefix the announcement names is the one of the message's header.
        EXPECT_TRUE(std::equal(identity->participant.begin(), identity->participant.end(),
                               bytes.begin() + 8))
            << c.file;
    }
}

TEST(Announcements, AnnouncementCutShortYieldsNoIdentityAndReadsNothingPastItsEnd) {
    const auto whole = captured("captured-secured-4cbfd8f46004");
    // The header (20 bytes), an INFO_TS (12), then the announcement's DATA (4 + 648); what
    // follows it is another submessage.
    constexpr std::size_t kAnnouncementEnd = 684;
    ASSERT_GT(whole.size(), kAnnouncementEnd);
    ASSERT_TRUE(announced_identity(whole.data(), kAnnouncementEnd));
    for (std::size_t size = 0; size < kAnnouncementEnd; ++size) {
        // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past it.
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + size);
        const auto identity = announced_identity(cut.data(), cut.size());
        EXPECT_FALSE(identity) << "an identity read from the first " << size << " bytes";
    }
}

TEST(Announcements, OtherDatagramsCarryNoIdentity) {
    for (const char* file : {"captured-open-276f5e56b583", "captured-secured-1ae898329272",
                             "heartbeat-from-2-to-the-32-minus-1", "statistics-then-a-pad"}) {
        const auto bytes = captured(file);
        ASSERT_FALSE(bytes.empty()) << file;
        EXPECT_FALSE(announced_identity(bytes.data(), bytes.size())) << file;
    }
}

}  // namespace
