// Fast DDS logs through one process-wide facility. This bridge replaces its console output and
// hands each warning or error, as one escaped line, to every live Korvan's log sink. Lines are
// rate-limited first (LineLimiter), once for the whole process: whatever floods Fast DDS's log,
// a remote host's junk datagrams or a socket that fails on every read, reaches each sink as one
// line and a count of its repeats per window.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvan {

using LogLine = std::function<void(const std::string&)>;

// Returns an id for unregister_log_listener.
int register_log_listener(LogLine listener);

// Delivers what Fast DDS has logged so far, then stops calling the listener. The last listener
// to go also gets the summaries of repeats not told yet.
void unregister_log_listener(int id);

// Runs `during` and returns the errors Fast DDS logged meanwhile, as lines, instead of relaying
// them: a failure can then name its cause in its own line. Errors logged by other threads at the
// same time are taken too.
std::vector<std::string> collect_log_errors(const std::function<void()>& during);

}  // namespace korvan
