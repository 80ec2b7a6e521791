// A program started for a test, its standard output read line by line through a pipe (so that
// the program's own buffering shows), and killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using std::chrono::milliseconds;

class Process {
  public:
    // Runs `path` with `args`; `env` entries ("NAME=value") are set in its environment.
    Process(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {});
    ~Process();

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output, without its newline; nullopt on timeout or end of output.
    std::optional<std::string> read_line(milliseconds timeout);

    // Reads lines until one satisfies `match` and returns it; nullopt if none does in time.
    std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                             milliseconds timeout);
    std::optional<std::string> wait_for_line_containing(const std::string& text,
                                                        milliseconds timeout);

    // Every line written during `period`.
    std::vector<std::string> lines_during(milliseconds period);

    void signal(int signal_number);

    // Waits for the process to end and returns its wait status; nullopt if it is still running.
    std::optional<int> wait(milliseconds timeout);

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    bool exited_ = false;
    std::string pending_;
};

}  // namespace test_support
