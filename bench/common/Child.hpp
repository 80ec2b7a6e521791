// A process a benchmark starts (a partner on the bus, the service, a packet counter). It dies with
// its parent, and is stopped by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class Child {
  public:
    enum class Output { inherit, discard, capture };

    Child(const std::string& path, const std::vector<std::string>& args,
          Output output = Output::inherit, const std::vector<std::string>& env = {},
          bool discard_stderr = false);
    // SIGTERM, then SIGKILL if it has not ended within a few seconds.
    ~Child();

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    void signal(int signal_number);
    // The exit status once it has ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Everything a capturing child wrote, up to its end of output.
    std::string read_all();

  private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    bool ended_ = false;
};

// This program's own path, so that it can start itself as a partner.
std::string own_executable();

}  // namespace bench
