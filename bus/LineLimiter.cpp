/*
 * Decides which log lines are shown now and which are only counted. Each line in seen_ has its own
 * window and repeat count, while lines past the cap share one count and one window. The public
 * calls all run summarize first, so ended windows are told, and quiet lines make room, before
 * admit looks up a new line.
 */
#include "LineLimiter.hpp"

#include <algorithm>

namespace korvan {

LineLimiter::LineLimiter(Limits limits) : limits_(limits) {}

std::vector<std::string> LineLimiter::admit(const std::string& line, Clock::time_point now) {
    std::vector<std::string> out;
    summarize(out, now, false);
    auto found = seen_.find(line);
    if (found != seen_.end()) {
        ++found->second.repeats;
        return out;
    }
    if (seen_.size() >= limits_.distinct_lines) {
        // Only a count is kept, so memory stays bounded; the same refused line logged twice counts
        // as two.
        if (unshown_++ == 0) {
            unshown_since_ = now;
        }
        return out;
    }
    seen_.emplace(line, Seen{now, 0});
    out.push_back(line);
    return out;
}

std::vector<std::string> LineLimiter::expire(Clock::time_point now) {
    std::vector<std::string> out;
    summarize(out, now, false);
    return out;
}

std::vector<std::string> LineLimiter::flush(Clock::time_point now) {
    std::vector<std::string> out;
    summarize(out, now, true);
    return out;
}

// With all set, windows still open are told too. Windows close only when a call comes, so one may
// cover more than its nominal length.
void LineLimiter::summarize(std::vector<std::string>& out, Clock::time_point now, bool all) {
    for (auto it = seen_.begin(); it != seen_.end();) {
        Seen& seen = it->second;
        if (!all && now - seen.since < limits_.window) {
            ++it;
            continue;
        }
        if (seen.repeats == 0) {
            // Quiet for a whole window: the next time it is news again.
            it = seen_.erase(it);
            continue;
        }
        out.push_back(it->first + " ... repeated " + std::to_string(seen.repeats) +
                      (seen.repeats == 1 ? " time" : " times") + " in the last " +
                      seconds_since(seen.since, now));
        // Still flooding: it stays known, so the next window summarizes it again rather than
        // show it anew.
        seen = Seen{now, 0};
        ++it;
    }
    if (unshown_ > 0 && (all || now - unshown_since_ >= limits_.window)) {
        out.push_back("... and " + std::to_string(unshown_) + " other " +
                      (unshown_ == 1 ? "line" : "lines") + " not shown in the last " +
                      seconds_since(unshown_since_, now));
        unshown_ = 0;
    }
}

std::string LineLimiter::seconds_since(Clock::time_point since, Clock::time_point now) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    // Rounded up, so a summary never claims a shorter time than it covers.
    return std::to_string(std::max<long long>(1, (ms + 999) / 1000)) + " s";
}

}  // namespace korvan
