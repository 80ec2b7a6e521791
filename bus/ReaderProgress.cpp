/*
 * Puts each question about a reader to the RTPS writer found behind a DataWriter and keeps no
 * standings of its own, so two calls can differ when a reader acknowledges or is unmatched in
 * between.
 */
#include "ReaderProgress.hpp"

namespace korvan {

std::optional<ReaderProgress> ReaderProgress::of(const dds::fdds::DataWriter& writer) {
    if (auto found = dds::ReliableWriter::behind(writer)) {
        return ReaderProgress(*found, dds::ReliableWriter::announcing(writer));
    }
    return std::nullopt;
}

std::uint64_t ReaderProgress::last_written() const {
    return writer_.last_written();
}

std::vector<ReaderStanding> ReaderProgress::readers(
    const std::vector<dds::rtps::GUID_t>& readers) const {
    std::vector<ReaderStanding> standings;
    for (const auto& reader : readers) {
        if (const auto standing = writer_.standing_of(reader)) {
            // Without an announcing writer to ask, no reader is reported as discovering.
            const bool discovering =
                announcements_ &&
                announcements_->lacks_any(dds::ReliableWriter::announcement_reader_of(reader));
            standings.push_back({reader, standing->acknowledged, standing->behind, discovering});
        }
    }
    return standings;
}

bool ReaderProgress::has(const dds::rtps::GUID_t& reader, std::uint64_t sequence) const {
    const auto standing = writer_.standing_of(reader);
    // An unmatched reader yields false, the same as one that lags. With 7 acknowledged, 7 gives
    // true and 8 gives false.
    return standing && standing->acknowledged >= sequence;
}

bool ReaderProgress::stop_sending_to(const dds::rtps::GUID_t& reader) {
    return writer_.unmatch(reader);
}

bool ReaderProgress::send_again_to(const ReaderData& reader) {
    return writer_.match(reader);
}

}  // namespace korvan
