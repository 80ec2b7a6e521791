// What discovery announced of each reader of other participants, kept for the writers: one that
// lets a reader go matches it again later from this, and names it by what it asked for. A reader
// that accepts only a data representation this bus does not write (XCDR2 without XCDR1, what
// Cyclone DDS asks for with an appendable type) can never read a message, although Fast DDS 2.9
// matches it; the writers send it nothing.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FastDds.hpp"

namespace korvan {

// What a writer needs to match a reader again itself.
using ReaderData = dds::ReaderData;

class RemoteReaders {
  public:
    void changed(const dds::EndpointSeen& seen);

    std::optional<ReaderData> find(const dds::rtps::GUID_t& reader) const;

    // Whether the reader cannot read what this bus writes; false for one not known.
    bool unreadable(const dds::rtps::GUID_t& reader) const;

    // What the reader asked for, for a line about it: its data representations and where it
    // said it is reached ("XCDR1 at UDPv4:[10.0.0.2]:7413").
    std::string asked_for(const dds::rtps::GUID_t& reader) const;

  private:
    struct Reader {
        bool readable;
        std::string asked_for;
        std::optional<ReaderData> data;
    };

    mutable std::mutex mutex_;
    std::map<dds::rtps::GUID_t, Reader> readers_;
};

// Whether a reader that accepts `accepted` can read this bus's XCDR1; an empty list means XCDR1.
bool reads_this_bus(const std::vector<dds::fdds::DataRepresentationId_t>& accepted);

// The representations as a line names them: "XCDR2", "XCDR1 or XCDR2".
std::string representations_text(const std::vector<dds::fdds::DataRepresentationId_t>& accepted);

}  // namespace korvan
