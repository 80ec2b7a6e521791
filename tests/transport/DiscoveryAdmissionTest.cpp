// Which participant announcements reach Fast DDS: how they are read from a datagram, and which
// are admitted, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DiscoveryAdmission.hpp"

namespace {

using namespace std::chrono_literals;
using korvan::rtps::Announcement;
using korvan::rtps::DiscoveryAdmission;
using korvan::rtps::read_announcement;
using Bytes = std::vector<std::uint8_t>;
using Prefix = DiscoveryAdmission::Prefix;
using Verdict = DiscoveryAdmission::Verdict;

Prefix prefix_of(std::uint32_t n) {
    Prefix prefix{0x01, 0x0f};
    for (int i = 0; i < 4; ++i) prefix[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return prefix;
}

DiscoveryAdmission::Address address_of(std::uint8_t host) {
    DiscoveryAdmission::Address address{};
    address[12] = 10;
    address[15] = host;
    return address;
}

void put16(Bytes& out, std::uint16_t value, bool little) {
    out.push_back(static_cast<std::uint8_t>(little ? value : value >> 8));
    out.push_back(static_cast<std::uint8_t>(little ? value >> 8 : value));
}

void put32(Bytes& out, std::uint32_t value, bool little) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (little ? i : 3 - i))));
    }
}

void parameter(Bytes& out, std::uint16_t pid, const Bytes& value, bool little) {
    put16(out, pid, little);
    put16(out, static_cast<std::uint16_t>(value.size()), little);
    out.insert(out.end(), value.begin(), value.end());
}

Bytes guid_of(const Prefix& prefix) {
    Bytes guid(prefix.begin(), prefix.end());
    guid.insert(guid.end(), {0x00, 0x00, 0x01, 0xc1});
    return guid;
}

struct Spdp {
    Prefix header = prefix_of(0xffff);
    std::optional<Prefix> named;
    std::optional<std::int32_t> lease_seconds = 20;
    bool little = true;
    bool leaving = false;
    std::uint8_t writer_last = 0xc2;
    std::uint8_t kind = 0x15;
};

// One submessage, as Fast DDS writes its participant announcement: a DATA from the SPDP writer
// whose payload is a parameter list.
Bytes submessage(const Spdp& spdp) {
    const bool little = spdp.little;
    Bytes body;
    put16(body, 0, little);
    put16(body, 16, little);
    body.insert(body.end(), {0x00, 0x01, 0x00, 0xc7, 0x00, 0x01, 0x00, spdp.writer_last});
    put32(body, 0, little);
    put32(body, 1, little);
    std::uint8_t flags = little ? 0x01 : 0x00;
    if (spdp.leaving) {
        flags |= 0x02;
        parameter(body, 0x0070, guid_of(spdp.named.value_or(spdp.header)), little);
        parameter(body, 0x0071, {0, 0, 0, 0x03}, little);
        parameter(body, 0x0001, {}, little);
    } else {
        flags |= 0x04;
        body.insert(body.end(), {0x00, static_cast<std::uint8_t>(little ? 0x03 : 0x02), 0, 0});
        parameter(body, 0x0015, {2, 3, 0, 0}, little);
        if (spdp.named) parameter(body, 0x0050, guid_of(*spdp.named), little);
        if (spdp.lease_seconds) {
            Bytes lease;
            put32(lease, static_cast<std::uint32_t>(*spdp.lease_seconds), little);
            put32(lease, 0, little);
            parameter(body, 0x0002, lease, little);
        }
        parameter(body, 0x0001, {}, little);
    }
    Bytes out = {spdp.kind, flags};
    put16(out, static_cast<std::uint16_t>(body.size()), little);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes datagram(const std::vector<Spdp>& announcements) {
    Bytes out = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
    out.insert(out.end(), announcements.front().header.begin(), announcements.front().header.end());
    // An INFO_TS first, as Fast DDS sends it.
    out.insert(out.end(), {0x09, 0x01, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    for (const auto& spdp : announcements) {
        const Bytes one = submessage(spdp);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

Spdp of(std::uint32_t participant) {
    Spdp spdp;
    spdp.header = prefix_of(participant);
    spdp.named = prefix_of(participant);
    return spdp;
}

TEST(ReadAnnouncement, ReadsWhatFastDdsWouldRead) {
    struct Case {
        const char* name;
        std::vector<Spdp> datagram;
        bool found;
        bool unreadable;
        std::optional<Prefix> participant;
        std::optional<std::chrono::seconds> lease;
    };
    Spdp forged = of(7);
    forged.header = prefix_of(1);  // the payload's name counts, not the message's header
    Spdp big_endian = of(7);
    big_endian.little = false;
    Spdp default_lease = of(7);
    default_lease.lease_seconds.reset();
    Spdp infinite = of(7);
    infinite.lease_seconds = 0x7fffffff;
    Spdp nameless = of(7);
    nameless.named.reset();
    Spdp leaving = of(7);
    leaving.leaving = true;
    Spdp fragment = of(7);
    fragment.kind = 0x16;
    Spdp other_writer = of(7);
    other_writer.writer_last = 0xc3;
    const std::vector<Case> cases = {
        {"little endian", {of(7)}, true, false, prefix_of(7), 20s},
        {"named in the payload", {forged}, true, false, prefix_of(7), 20s},
        {"big endian", {big_endian}, true, false, prefix_of(7), 20s},
        {"no lease: RTPS's default", {default_lease}, true, false, prefix_of(7), 100s},
        {"infinite lease: a year", {infinite}, true, false, prefix_of(7), 24h * 365},
        {"names no participant", {nameless}, true, true, {}, {}},
        {"leaves", {leaving}, true, false, prefix_of(7), {}},
        {"a fragment", {fragment}, true, true, {}, {}},
        {"two participants in one datagram", {of(7), of(8)}, true, true, {}, {}},
        {"the same one twice", {of(7), of(7)}, true, true, {}, {}},
        {"not from the SPDP writer", {other_writer}, false, false, {}, {}},
    };
    for (const auto& c : cases) {
        const Bytes bytes = datagram(c.datagram);
        const auto read = read_announcement(bytes.data(), bytes.size());
        ASSERT_EQ(read.has_value(), c.found) << c.name;
        if (!read) continue;
        EXPECT_EQ(read->unreadable, c.unreadable) << c.name;
        if (c.participant) {
            EXPECT_EQ(read->participant, *c.participant) << c.name;
        }
        if (!c.unreadable) {
            EXPECT_EQ(read->lease.has_value(), c.lease.has_value()) << c.name;
            if (c.lease && read->lease) {
                EXPECT_EQ(*read->lease, *c.lease) << c.name;
            }
        }
    }
}

TEST(ReadAnnouncement, ALeaseCappedInPlaceReadsAsTheCap) {
    for (const bool little : {true, false}) {
        Spdp spdp = of(7);
        spdp.little = little;
        spdp.lease_seconds = 0x7fffffff;
        Bytes bytes = datagram({spdp});
        const auto read = read_announcement(bytes.data(), bytes.size());
        ASSERT_TRUE(read && read->lease_at != 0);
        korvan::rtps::cap_lease(bytes.data(), *read, 30s);
        const auto capped = read_announcement(bytes.data(), bytes.size());
        ASSERT_TRUE(capped && capped->lease);
        EXPECT_EQ(*capped->lease, 30s) << (little ? "little endian" : "big endian");
        EXPECT_EQ(capped->participant, prefix_of(7));
    }
}

TEST(ReadAnnouncement, EveryTruncationIsReadWithoutReadingPastIt) {
    const Bytes whole = datagram({of(7)});
    for (std::size_t size = 0; size < whole.size(); ++size) {
        // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past it.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        const auto read = read_announcement(cut.data(), cut.size());
        if (read && !read->unreadable) {
            EXPECT_EQ(read->participant, prefix_of(7)) << size;
        }
    }
    const Bytes noise = {'R', 'T', 'P', 'X', 2, 3};
    EXPECT_FALSE(read_announcement(noise.data(), noise.size()));
}

class Admission : public ::testing::Test {
  protected:
    DiscoveryAdmission::Clock::time_point start{};

    static DiscoveryAdmission::Limits small() {
        DiscoveryAdmission::Limits limits;
        limits.participants = 10;
        limits.candidates = 100;
        limits.newcomers_per_second = 2;
        limits.newcomer_burst = 4;
        limits.newcomers_per_source_second = 1;
        limits.newcomer_source_burst = 2;
        limits.confirmations_per_second = 4;
        limits.confirmation_burst = 8;
        return limits;
    }

    DiscoveryAdmission admission{small(), start};

    Verdict announce(std::uint32_t participant, std::uint8_t host, std::chrono::milliseconds at,
                     std::chrono::seconds lease = 20s) {
        Announcement announcement;
        announcement.participant = prefix_of(participant);
        announcement.lease = lease;
        return admission.screen(announcement, address_of(host), start + at);
    }
    Verdict leave(std::uint32_t participant, std::chrono::milliseconds at) {
        Announcement announcement;
        announcement.participant = prefix_of(participant);
        return admission.screen(announcement, address_of(1), start + at);
    }
};

TEST_F(Admission, NewcomersAreAdmittedAtOnceWithinTheirSourcesRate) {
    EXPECT_EQ(announce(1, 1, 0ms), Verdict::on_probation);
    EXPECT_EQ(announce(2, 1, 0ms), Verdict::on_probation);
    // The host's burst is spent: a third waits to announce itself again.
    EXPECT_EQ(announce(3, 1, 0ms), Verdict::held);
    // Admitted ones pass from then on, once they have announced themselves again.
    EXPECT_EQ(announce(1, 1, 10ms), Verdict::on_probation) << "too soon after its first";
    EXPECT_EQ(announce(1, 1, 100ms), Verdict::pass);
    // Another host's newcomer is not held back by the first host's.
    EXPECT_EQ(announce(4, 2, 10ms), Verdict::on_probation);
    // The held one, heard of again a little later, is admitted.
    EXPECT_EQ(announce(3, 1, 20ms), Verdict::held) << "too soon after its first to count";
    EXPECT_EQ(announce(3, 1, 100ms), Verdict::admitted);
}

TEST_F(Admission, AFloodOfOneShotPrefixesAdmitsFewAndShutsNoRealPeerOut) {
    std::size_t admitted = 0;
    // Each from a host of its own, so that only the bus's own rate holds them.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        const auto at = std::chrono::milliseconds(i);
        if (announce(1000 + i, static_cast<std::uint8_t>(i % 200 + 10), at) ==
            Verdict::on_probation) {
            ++admitted;
        }
        // A real peer announces itself again 80 ms later, as Fast DDS's first announcements
        // do, from a host the flood also uses; the flood's own candidates have not yet pushed
        // its first out of the table.
        if (i == 500) {
            EXPECT_EQ(announce(1, 20, at), Verdict::held) << "its first, in the flood";
        }
        if (i == 580) {
            EXPECT_EQ(announce(1, 20, at), Verdict::admitted) << "its second";
        }
    }
    // The bus's burst and a second's rate, and never more than half the places.
    EXPECT_LE(admitted, 5u);
    EXPECT_EQ(admission.admitted(), admitted + 1);
}

TEST_F(Admission, NewcomersAdmittedAtOnceHoldHalfThePlacesAndAreBelievedBriefly) {
    std::size_t admitted = 0;
    // Ten seconds of one-shot prefixes whose lease never ends, at the rate that passes.
    for (std::uint32_t i = 0; i < 10; ++i) {
        if (announce(1000 + i, static_cast<std::uint8_t>(i + 10), std::chrono::seconds(i), 24h) ==
            Verdict::on_probation) {
            ++admitted;
        }
    }
    EXPECT_EQ(admitted, 5u);
    // Participants that announce themselves again take the other half, with their own lease.
    for (std::uint32_t peer = 1; peer <= 5; ++peer) {
        EXPECT_EQ(announce(peer, 1, 10s, 24h), Verdict::held);
        EXPECT_EQ(announce(peer, 1, 11s, 24h), Verdict::admitted) << peer;
    }
    EXPECT_EQ(admission.admitted(), 10u);
    // The one-shot ones are forgotten once the newcomers' lease is over; the others stay.
    for (std::uint32_t peer = 1; peer <= 5; ++peer) {
        EXPECT_EQ(announce(peer, 1, 50s, 24h), Verdict::pass);
    }
    EXPECT_EQ(admission.admitted(), 5u);
}

TEST_F(Admission, NoneIsPushedOutWhenFullAndASilentOrLeavingOneMakesRoom) {
    for (std::uint32_t peer = 1; peer <= 10; ++peer) {
        announce(peer, 1, 0ms, 5s);
        announce(peer, 1, 100ms, 5s);
    }
    ASSERT_EQ(admission.admitted(), 10u);
    EXPECT_EQ(announce(11, 2, 200ms), Verdict::held);
    EXPECT_EQ(announce(11, 2, 400ms), Verdict::held) << "no place, confirmed or not";
    EXPECT_EQ(leave(10, 500ms), Verdict::pass);
    EXPECT_EQ(announce(11, 2, 600ms), Verdict::on_probation);
    // Peers 1 to 8 keep announcing; 9 falls silent and is forgotten once its lease is over.
    for (auto at = 1s; at <= 7s; at += 1s) {
        for (std::uint32_t peer = 1; peer <= 8; ++peer) {
            EXPECT_EQ(announce(peer, 1, at, 5s), Verdict::pass);
        }
        announce(11, 2, at);
    }
    EXPECT_EQ(announce(12, 3, 7s), Verdict::on_probation);
    EXPECT_EQ(admission.admitted(), 10u);
}

TEST_F(Admission, TheParticipantsOwnAnnouncementsTakeNoPlace) {
    EXPECT_EQ(announce(1, 1, 0ms), Verdict::on_probation);
    admission.set_own(prefix_of(1));
    EXPECT_EQ(admission.admitted(), 0u);
    EXPECT_EQ(announce(1, 1, 10ms), Verdict::pass);
    EXPECT_EQ(admission.admitted(), 0u);
}

TEST_F(Admission, AnnouncementsThatCannotBeReadAreHeld) {
    Announcement unreadable;
    unreadable.unreadable = true;
    EXPECT_EQ(admission.screen(unreadable, address_of(1), start), Verdict::held);
    EXPECT_EQ(admission.admitted(), 0u);
}

TEST_F(Admission, CandidatesAreBoundedAndTheOldestGoFirst) {
    // Host 1's burst goes to the first two; every later one is a candidate.
    for (std::uint32_t i = 0; i < 300; ++i) announce(1000 + i, 1, 0ms);
    EXPECT_EQ(admission.candidates(), 100u);
    EXPECT_EQ(announce(1002, 1, 100ms), Verdict::held) << "long forgotten";
    EXPECT_EQ(announce(1299, 1, 100ms), Verdict::admitted);
}

}  // namespace
