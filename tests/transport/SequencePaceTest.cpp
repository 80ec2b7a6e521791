// How far the pace lets a writer's heartbeats and gaps move Fast DDS's readers: each row the
// datagrams heard before, then one probe, and the number Fast DDS reads in it afterwards. A small
// budget (64 numbers free, 1,000 a second) stands for the real one, on a clock the test moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SequencePace.hpp"

namespace {

using namespace std::chrono_literals;
using korvan::rtps::SequencePace;
using Bytes = std::vector<std::uint8_t>;

// 2^26 - 1 = 67,108,863, far beyond the 1,064 numbers the small budget can grant at once, so a
// heartbeat to it is cut unless earlier samples or protection exempt it.
constexpr std::uint64_t kJustUnderTheBound = (std::uint64_t{1} << 26) - 1;
// A writer is told apart by its participant's 12-byte GUID prefix. Each test prefix is one byte
// repeated, so 0xA1 and 0xF0 name two different participants.
constexpr std::uint8_t kHonest = 0xA1;
constexpr std::uint8_t kForged = 0xF0;

// Builds an RTPS message by chaining: each call appends one complete submessage and returns the
// same object. Order matters, since an INFO_SRC or a security prefix bears on the submessages
// after it.
class Datagram {
  public:
    explicit Datagram(std::uint8_t prefix = kHonest, bool little = true) : little_(little) {
        // The RTPS header: magic, version 2.3 and vendor id make 8 bytes, and the prefix brings it
        // to 20, so the first submessage starts at offset 20.
        bytes_ = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
        bytes_.insert(bytes_.end(), 12, prefix);
    }

    Bytes bytes() const { return bytes_; }
    // Where the body of the last heartbeat or gap starts.
    std::size_t paced_at() const { return paced_at_; }

    // The body holds the entity ids at 0, the first number at 8, the last at 16 and the count at
    // 24.
    Datagram& heartbeat(std::uint64_t first, std::uint64_t last, std::uint8_t writer = 3) {
        Bytes body = entities(writer, 0);
        sequence(body, first);
        sequence(body, last);
        u32(body, 1);
        // Taken before sub() appends anything; the 4 skip the submessage header it will write. In
        // a message with one heartbeat this gives 20 + 4 = 24.
        paced_at_ = bytes_.size() + 4;
        return sub(0x07, body);
    }
    // The body holds the entity ids at 0, the start at 8, the base at 16, then a bitmap length of
    // 0, so the gap covers just the numbers from start up to base - 1.
    Datagram& gap(std::uint64_t start, std::uint64_t base, std::uint8_t writer = 3) {
        Bytes body = entities(writer, 0);
        sequence(body, start);
        sequence(body, base);
        u32(body, 0);
        paced_at_ = bytes_.size() + 4;
        return sub(0x08, body);
    }
    Datagram& data(std::uint64_t sequence_number, std::uint8_t writer = 3) {
        Bytes body = {0, 0, 0, 0};
        // Octets from here to the inline QoS: 4 + 4 for the entity ids and 8 for the sequence
        // number. The byte is placed low end first, so data() fits only a little-endian datagram.
        body[2] = 16;
        const Bytes ids = entities(writer, 0);
        body.insert(body.end(), ids.begin(), ids.end());
        sequence(body, sequence_number);
        body.insert(body.end(), {0x00, 0x01, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00});
        // Flag 0x04 says that a serialized payload follows; here it is a 4-byte encapsulation
        // header and 4 bytes of data.
        return sub(0x15, body, 0x04);
    }
    // Sends a single fragment. The sample is complete with it only if first_fragment *
    // fragment_size reaches sample_size.
    Datagram& data_frag(std::uint64_t sequence_number, std::uint32_t first_fragment,
                        std::uint32_t fragment_size, std::uint32_t sample_size) {
        Bytes body = {0, 0, 0, 0};
        // As in data(), but with the 12 bytes of fragment fields added: 16 + 4 + 2 + 2 + 4 = 28.
        // Again it is right for little-endian only.
        body[2] = 28;
        const Bytes ids = entities(3, 0);
        body.insert(body.end(), ids.begin(), ids.end());
        sequence(body, sequence_number);
        u32(body, first_fragment);
        u16(body, 1);
        u16(body, static_cast<std::uint16_t>(fragment_size));
        u32(body, sample_size);
        body.insert(body.end(), fragment_size, 0x42);
        return sub(0x16, body);
    }
    // Replaces the source prefix for the submessages that follow, whatever the header says: 4
    // unused bytes, version, vendor and the 12-byte prefix.
    Datagram& info_source(std::uint8_t prefix) {
        Bytes body = {0, 0, 0, 0, 2, 3, 0x01, 0x0f};
        body.insert(body.end(), 12, prefix);
        return sub(0x0c, body);
    }
    // A protected submessage as DDS Security sends one signed: prefix, submessage, postfix.
    Datagram& secure_prefix() { return sub(0x31, Bytes(20, 0)); }
    Datagram& secure_postfix() { return sub(0x32, Bytes(20, 0)); }

    // The inverse of sequence(): the high word comes first in either byte order, and only the
    // bytes within each word are swapped.
    static std::uint64_t read(const Bytes& bytes, std::size_t at, bool little) {
        auto word = [&](std::size_t from) {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                v |= std::uint32_t{bytes[from + (little ? i : 3 - i)]} << (8 * i);
            }
            return std::uint64_t{v};
        };
        return word(at) << 32 | word(at + 4);
    }

  private:
    // Reader id first, then writer id, as RTPS lays them out. They are byte arrays, so the byte
    // order flag does not touch them.
    Bytes entities(std::uint8_t writer, std::uint8_t reader) const {
        return {0, 0, reader, 0x07, 0, 0, writer, 0x02};
    }
    void u16(Bytes& to, std::uint16_t v) const {
        to.push_back(static_cast<std::uint8_t>(little_ ? v : v >> 8));
        to.push_back(static_cast<std::uint8_t>(little_ ? v >> 8 : v));
    }
    void u32(Bytes& to, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i) {
            to.push_back(static_cast<std::uint8_t>(v >> (8 * (little_ ? i : 3 - i))));
        }
    }
    void sequence(Bytes& to, std::uint64_t v) const {
        u32(to, static_cast<std::uint32_t>(v >> 32));
        u32(to, static_cast<std::uint32_t>(v));
    }
    // The lowest flag bit tells the receiver the byte order, so it must agree with what u16() and
    // u32() wrote into the body. The length field has 16 bits, so a body must stay below 65,536
    // bytes.
    Datagram& sub(std::uint8_t id, const Bytes& body, std::uint8_t flags = 0) {
        bytes_.push_back(id);
        bytes_.push_back(static_cast<std::uint8_t>(flags | (little_ ? 1 : 0)));
        u16(bytes_, static_cast<std::uint16_t>(body.size()));
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        return *this;
    }

    bool little_;
    Bytes bytes_;
    std::size_t paced_at_ = 0;
};

struct Heard {
    std::chrono::milliseconds at;
    Bytes datagram;
};

// The honest writer's samples 1..last, one datagram each, all at the start, skipping `lost`.
std::vector<Heard> samples(std::uint64_t last, std::uint64_t lost = 0) {
    std::vector<Heard> heard;
    // Numbering starts at 1, so the default `lost` of 0 skips nothing.
    for (std::uint64_t n = 1; n <= last; ++n) {
        if (n != lost) heard.push_back({0ms, Datagram().data(n).bytes()});
    }
    return heard;
}

// The same samples, each in one DATA_FRAG of 8 bytes, of samples of `sample_size` bytes.
std::vector<Heard> fragments(std::uint64_t last, std::uint32_t sample_size) {
    std::vector<Heard> heard;
    for (std::uint64_t n = 1; n <= last; ++n) {
        // With 8-byte fragments, a sample_size of 8 makes this fragment the last one, while 16
        // leaves a second fragment that never comes.
        heard.push_back({0ms, Datagram().data_frag(n, 1, 8, sample_size).bytes()});
    }
    return heard;
}

// A forged writer's heartbeat just under the screen's bound, which spends the whole budget.
Heard drain(std::chrono::milliseconds at = 0ms) {
    return {at, Datagram(kForged).heartbeat(kJustUnderTheBound, kJustUnderTheBound).bytes()};
}

// Joins histories in the order they are heard: samples() + drain() credits the samples first and
// empties the budget afterwards, so the probe can't pass on leftover budget.
std::vector<Heard> operator+(std::vector<Heard> a, const std::vector<Heard>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Probe {
    Datagram datagram;
    // Where, from the heartbeat's or gap's body, the number Fast DDS acts on is: a heartbeat's
    // first, a gap's base.
    std::size_t field;
    // Must match the order the datagram was built with, because read() decodes the result by it.
    bool little = true;
    std::chrono::milliseconds at = 0ms;
};

Probe heartbeat(std::uint64_t first, std::uint8_t prefix = kHonest, bool little = true) {
    // The last number stays at the bound, so `first` never exceeds it, and the test reads only
    // `first`, at offset 8.
    return {Datagram(prefix, little).heartbeat(first, kJustUnderTheBound), 8, little};
}

Probe gap(std::uint64_t start, std::uint64_t base) {
    return {Datagram().gap(start, base), 16};
}

// `before` is replayed in order through a fresh pace, then the probe; `reads` is the number
// expected in the probe once it has been rewritten.
struct Case {
    std::string name;
    std::vector<Heard> before;
    Probe probe;
    std::uint64_t reads;
};

// Free: 64; the burst and a second's refill: 1,000. A reader new to a writer stands at 0, so a
// cut heartbeat lets it reach 64 + 1,000 and says 1,065 as its first.
SequencePace::Limits small_budget() {
    SequencePace::Limits limits;
    // Few enough for the last case to push a writer out: drain() and the prefixes 0xF1 to 0xF7
    // make eight others.
    limits.writers = 8;
    // Granted even when the shared budget is empty: a newcomer then reaches 64 and reads 65, and
    // the drained writer, standing at 1,064, reaches 1,128 and reads 1,129.
    limits.free_jump = 64;
    limits.numbers_per_second = 1000;
    limits.burst = 1000;
    return limits;
}

TEST(SequencePace, BoundsWhatOneDatagramMakesAReaderWalkAndLetsHonestWritersThrough) {
    // One second refills 1,000, so the drained writer goes from 1,064 by 64 + 1,000 to 2,128 and
    // reads 2,129.
    Probe after_a_second = heartbeat(kJustUnderTheBound, kForged);
    after_a_second.at = 1000ms;
    const Case cases[] = {
        {"a short jump passes", {}, heartbeat(50), 50},
        {"a jump within the budget passes", {}, heartbeat(900), 900},
        {"a forged jump to the bound is cut to the free jump and the burst",
         {},
         heartbeat(kJustUnderTheBound, kForged),
         1065},
        {"the same writer's next heartbeat right after gets the free jump only",
         {drain()},
         heartbeat(kJustUnderTheBound, kForged),
         1129},
        {"a second later the budget has refilled", {drain()}, after_a_second, 2129},
        {"forged writers share one budget: another gets the free jump only",
         {drain()},
         heartbeat(kJustUnderTheBound, 0xF1),
         65},
        {"a writer's samples received in order cost nothing", samples(5000) + std::vector{drain()},
         heartbeat(5001), 5001},
        {"after a lost sample, only the hole is paid for", samples(3000, 11) + std::vector{drain()},
         heartbeat(3001), 3001},
        {"a big-endian heartbeat is cut in its own byte order",
         {},
         heartbeat(kJustUnderTheBound, kForged, false),
         1065},
        {"a gap from the first sample is cut like a heartbeat",
         {},
         gap(1, kJustUnderTheBound),
         1065},
        {"a gap beyond what the reader has is cut to what it may store",
         {},
         gap(5000, 5000 + (1 << 20)),
         6064},
        {"an honest writer's gap to a newcomer passes", {}, gap(9000, 9100), 9100},
        {"a heartbeat DDS Security protects is left alone",
         {},
         {Datagram(kForged)
              .secure_prefix()
              .heartbeat(kJustUnderTheBound, kJustUnderTheBound)
              .secure_postfix(),
          8},
         kJustUnderTheBound},
        {"INFO_SRC names the writer whose samples were received",
         samples(2000) + std::vector{drain()},
         {Datagram(kForged).info_source(kHonest).heartbeat(2001, 2001), 8},
         2001},
        {"a sample counts once its last fragment has come",
         fragments(2000, 8) + std::vector{drain()}, heartbeat(2001), 2001},
        {"a fragment before the last does not count", fragments(2000, 16) + std::vector{drain()},
         heartbeat(2001), 65},
        {"a writer forgotten among eight forged ones pays again",
         samples(2000) + std::vector<Heard>{drain(),
                                            {0ms, Datagram(0xF1).heartbeat(1, 1).bytes()},
                                            {0ms, Datagram(0xF2).heartbeat(1, 1).bytes()},
                                            {0ms, Datagram(0xF3).heartbeat(1, 1).bytes()},
                                            {0ms, Datagram(0xF4).heartbeat(1, 1).bytes()},
                                            {0ms, Datagram(0xF5).heartbeat(1, 1).bytes()},
                                            {0ms, Datagram(0xF6).heartbeat(1, 1).bytes()},
                                            {0ms, Datagram(0xF7).heartbeat(1, 1).bytes()}},
         heartbeat(2001), 65},
    };
    for (const auto& c : cases) {
        // All times are offsets from this fixed point and the real clock is never read, so the
        // refill is exact however slowly the test runs.
        const auto start = std::chrono::steady_clock::time_point{} + 1h;
        SequencePace pace(small_budget(), start);
        for (const auto& heard : c.before) {
            Bytes copy = heard.datagram;
            // pace() works out the rewrites and advances its record of the writer; apply() then
            // writes them into the buffer, hence the copy of the const table entry.
            SequencePace::apply(copy.data(), pace.pace(copy.data(), copy.size(), start + heard.at));
        }
        Bytes probe = c.probe.datagram.bytes();
        const auto rewrites = pace.pace(probe.data(), probe.size(), start + c.probe.at);
        SequencePace::apply(probe.data(), rewrites);
        // For a lone heartbeat 24 + 8 = 32, for a lone gap 24 + 16 = 40. After an INFO_SRC or
        // security prefix of 24 bytes, a heartbeat's first number is at 56.
        const std::size_t at = c.probe.datagram.paced_at() + c.probe.field;
        EXPECT_EQ(Datagram::read(probe, at, c.probe.little), c.reads) << c.name;
    }
}

}  // namespace
