// Reading back what record wrote: JSON lines as listen --json prints them, each a message with
// its texts in the dump's escaped form, its payload in hex and its receive time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct CapturedMessage {
    std::string topic, source, dest, type, extra1, extra2;
    std::vector<std::uint8_t> data;
    std::optional<std::chrono::system_clock::time_point> received;
    // Where the recorder's bus said it came from; older captures do not have them.
    std::string writer;
    std::optional<std::chrono::system_clock::time_point> written;
    std::optional<std::uint64_t> sequence;
};

// One line: a JSON object with "topic", "source", "dest", "type" and "payload", and optionally
// "extra1" and "extra2" (empty when missing), "size" (which must agree with the payload),
// "received", "writer", "written" and "sequence"; other members are ignored. A line that is not
// strict JSON (nlohmann's reading), a member given twice, a text that is no JSON string or a time
// that is not on the calendar is refused: throws UsageError saying what is wrong.
CapturedMessage parse_capture_line(std::string_view line);

// A capture read a message at a time, from a file or from standard input ("-"), so that only
// the line being read is held. Blank lines are skipped; a line that is no message is refused,
// naming it, except a last line that has no newline and does not read: one cut short, as a write
// that failed leaves it, which is skipped and told by cut_line().
class CaptureReader {
  public:
    // Throws UsageError when the file cannot be opened. `stopped` is asked while standard input
    // has nothing to read, so that a stop signal ends the wait.
    explicit CaptureReader(const std::string& path, std::function<bool()> stopped = {});
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // The next message; none at the end, or once `stopped` said so.
    std::optional<CapturedMessage> next();
    // Back to the first line; false for standard input, which cannot go back.
    bool rewind();

    // "'path'", or "standard input".
    const std::string& name() const { return name_; }
    // The bytes of the last line skipped as cut short, if one was.
    std::optional<std::size_t> cut_line() const { return cut_line_; }

  private:
    bool read_line(std::string& line);
    bool fill();

    int fd_;
    bool own_fd_;
    std::string name_;
    std::function<bool()> stopped_;
    std::string buffer_;
    std::size_t at_ = 0;
    bool end_ = false;
    std::size_t number_ = 0;
    std::optional<std::size_t> cut_line_;
};

// Every message of the file, as CaptureReader reads them.
std::vector<CapturedMessage> read_capture(const std::string& path);

// The text that dump::escape_text turned into `escaped`: \\ and \xHH back to their bytes.
std::string unescape_text(std::string_view escaped);

// What utc_timestamp wrote: "2026-01-02T03:04:05.678901Z", the fraction optional. `field`
// names the member in the error.
std::chrono::system_clock::time_point parse_utc_timestamp(std::string_view text,
                                                          std::string_view field = "received");

}  // namespace cli
