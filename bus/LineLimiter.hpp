// Keeps a flood of one log line from flooding the log. A line is let through the first time it is
// seen, and its repeats within a window are counted instead, then told as one summary line when
// the window ends; so a remote host that sends one junk datagram after another costs a line per
// window, not one per datagram. Lines that differ all the time (an address or a pointer in each)
// are held by a cap on how many different lines one window lets through.
//
// Not thread-safe: its owner serializes the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace korvan {

class LineLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        Clock::duration window = std::chrono::seconds(10);
        // Different lines shown in one window; past that, new lines are only counted.
        std::size_t distinct_lines = 50;
    };

    LineLimiter() : LineLimiter(Limits{}) {}
    explicit LineLimiter(Limits limits);

    // The lines to print now because `line` was logged at `now`: the line itself, or nothing
    // while it repeats, after the summaries of any windows that ended before it.
    std::vector<std::string> admit(const std::string& line, Clock::time_point now);

    // The summaries of the windows that have ended by `now`.
    std::vector<std::string> expire(Clock::time_point now);

    // The summaries of every window, ended or not, for when nothing will be logged any more.
    std::vector<std::string> flush(Clock::time_point now);

  private:
    struct Seen {
        Clock::time_point since;
        std::size_t repeats = 0;
    };

    void summarize(std::vector<std::string>& out, Clock::time_point now, bool all);
    std::string seconds_since(Clock::time_point since, Clock::time_point now) const;

    Limits limits_;
    std::map<std::string, Seen> seen_;
    // Lines not shown because the window had shown as many different ones as it may.
    std::size_t unshown_ = 0;
    Clock::time_point unshown_since_;
};

}  // namespace korvan
