// Fast DDS logs through one process-wide facility. This bridge replaces its console output and
// hands each warning or error, as one escaped line, to every live Korvan's log sink.
#pragma once

#include <functional>
#include <string>

namespace korvan {

using LogLine = std::function<void(const std::string&)>;

// Returns an id for unregister_log_listener.
int register_log_listener(LogLine listener);

// Delivers what Fast DDS has logged so far, then stops calling the listener.
void unregister_log_listener(int id);

}  // namespace korvan
