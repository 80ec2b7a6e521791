// How far a writer's heartbeats and gaps may move Fast DDS's readers at once. A reader of Fast DDS
// (2.9.1 and 3.1.2 alike) that is told to skip to sequence number N, by a heartbeat whose first
// number is N or by a gap that ends at N, steps through every number on the way under its lock,
// about 190 ns each: 12.7 s of CPU for a jump to 2^26, while the participant's receive thread and
// a stop wait for it. A forged writer can ask for that jump in one datagram, and an honest writer
// that has sent ten million samples asks for it of every newcomer; the datagram alone cannot tell
// the two apart.
//
// So the numbers each writer may make a reader skip come out of one budget per participant,
// refilled at a steady pace: a heartbeat or gap that asks for more than is left is rewritten to
// ask for what is left, and the reader walks the rest as later heartbeats come. A reader told to
// skip to a number it has passed ignores it, so a rewrite never takes back what a reader has.
// Samples the participant received in order cost nothing, nor does a short jump (a few lost
// samples): a reader that keeps up with its writers never waits for the budget. What Fast DDS
// walks in all is then bounded by the datagrams received and the budget, however many writers a
// forger invents.
//
// Pure: bytes and a clock in, rewrites out; the caller serializes the calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace korvan::rtps {

class SequencePace {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // A writer remembered per entry; the least recently heard of is forgotten, which costs it
        // no sample, only a slower skip if it later needs one.
        std::size_t writers = 4096;
        // A jump this short is let through whatever the budget: one lost sample or a few.
        std::uint64_t free_jump = 64;
        // About a fifth of a core at most, and one datagram holds a receive thread under 0.2 s.
        double numbers_per_second = 1 << 20;
        double burst = 1 << 20;
    };

    // A sequence number to write, in the submessage's byte order, at `offset` in the datagram.
    struct Rewrite {
        std::size_t offset;
        bool little;
        std::uint64_t sequence;
    };

    SequencePace(Limits limits, Clock::time_point now);

    // What to rewrite in the RTPS message of `size` bytes (one the screen passed) before Fast DDS
    // reads it; empty nearly always. Counts what its samples, heartbeats and gaps move.
    std::vector<Rewrite> pace(const std::uint8_t* message, std::size_t size, Clock::time_point now);

    static void apply(std::uint8_t* message, const std::vector<Rewrite>& rewrites);

    const Limits& limits() const { return limits_; }

  private:
    using Guid = std::array<std::uint8_t, 16>;
    struct GuidHash {
        std::size_t operator()(const Guid& guid) const;
    };
    // What a writer's readers here are known to have: every number up to `level`, and the run
    // `run_first`..`run_last` beyond it (none when run_first is 0).
    struct Writer {
        std::uint64_t level = 0;
        std::uint64_t run_first = 0;
        std::uint64_t run_last = 0;
    };
    using Recency = std::list<Guid>;
    struct Entry {
        Writer writer;
        Recency::iterator recency;
    };

    Writer& writer(const Guid& guid);
    void refill(Clock::time_point now);
    // The last number a reader may be moved to when it is asked to skip to `target`.
    std::uint64_t allow_skip(Writer& writer, std::uint64_t target);
    // A gap that starts past every number known: its numbers are stored one by one.
    std::uint64_t allow_gap_ahead(Writer& writer, std::uint64_t first, std::uint64_t last);
    static void received(Writer& writer, std::uint64_t sequence);
    static void merge_run(Writer& writer);

    Limits limits_;
    double tokens_;
    Clock::time_point refilled_;
    std::unordered_map<Guid, Entry, GuidHash> writers_;
    Recency recency_;
};

}  // namespace korvan::rtps
