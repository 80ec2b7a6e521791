// How far each reader matched with one of this participant's writers has acknowledged, and the way
// to stop sending to one or to start again. Fast DDS's DDS layer tells acknowledgement by all
// matched readers only, and cannot unmatch one, so a single reader that never acknowledges holds
// every publish on its topic once the history is full; the RTPS writer behind the DataWriter keeps
// what is needed per reader and can drop one (dds::ReliableWriter).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FastDds.hpp"
#include "RemoteReaders.hpp"

namespace korvan {

// Where one matched reader stands: everything up to `acknowledged` it has, counted in the
// writer's sequence numbers, which start at 1 for the first message.
struct ReaderStanding {
    dds::rtps::GUID_t reader;
    std::uint64_t acknowledged = 0;
    // Whether it lacks any message the writer still holds for it.
    bool behind = false;
    // Whether its participant has yet to take some of the writers this participant announced:
    // until it does, the reader may not know of this writer, and ignores what it sends.
    bool discovering = false;
};

class ReaderProgress {
  public:
    // Finds the RTPS writer behind `writer`; nullopt when there is none to be had.
    static std::optional<ReaderProgress> of(const dds::fdds::DataWriter& writer);

    // The sequence number of the last message written, 0 before the first.
    std::uint64_t last_written() const;

    // Those of `readers` matched now: the writer can be asked of a reader, not for its list.
    std::vector<ReaderStanding> readers(const std::vector<dds::rtps::GUID_t>& readers) const;

    // Whether `reader` is matched and has everything up to `sequence`.
    bool has(const dds::rtps::GUID_t& reader, std::uint64_t sequence) const;

    // The writer sends `reader` nothing more and stops waiting for it; false if it was not
    // matched. Fast DDS raises no publication-matched event for this, nor for a later discovery
    // of the reader's end: the caller counts the reader as gone itself.
    bool stop_sending_to(const dds::rtps::GUID_t& reader);

    // Matches `reader` again: it gets what is written from now on, and is told that what it
    // lacks is gone. Fast DDS raises no publication-matched event for this either.
    bool send_again_to(const ReaderData& reader);

  private:
    ReaderProgress(dds::ReliableWriter writer, std::optional<dds::ReliableWriter> announcements)
        : writer_(writer), announcements_(announcements) {}

    dds::ReliableWriter writer_;
    std::optional<dds::ReliableWriter> announcements_;
};

}  // namespace korvan
