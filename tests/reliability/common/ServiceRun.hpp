// The real service process as the scenarios run it: its standard output going to a file, as a
// journal or a shell redirect takes it, and read back as whole dumps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Process.hpp"

namespace reliability {

using std::chrono::milliseconds;

// One three-line dump, its texts still escaped as printed.
struct Dump {
    std::string heading, source, dest, type;
    std::vector<std::uint8_t> data;
};

struct ParsedOutput {
    std::vector<Dump> dumps;
    // Each dump that is not three whole lines in a row, at the line where it went wrong.
    std::vector<std::string> broken;
    // Lines outside dumps: the bus layer's log lines.
    std::vector<std::string> log_lines;
};

ParsedOutput parse_output(const std::string& text);

// The output without its log lines: each line that opens a dump and the two after it, exactly as
// written, to compare with dump::format_message's own text.
std::string dump_text(const std::string& output);

struct ResourceUse {
    double cpu_seconds;
    std::uint64_t peak_memory_kib;
};

class ServiceRun {
  public:
    // Starts the service with `launcher` put before it (such as "ip netns exec NAME"); the process
    // that runs is the service itself, as the launcher and the shell exec it.
    explicit ServiceRun(std::string output_path, const std::vector<std::string>& launcher = {},
                        const std::string& shell_setup = "");

    pid_t pid() const { return process_->pid(); }
    test_support::Process& process() { return *process_; }

    // True once the service has set up both subscriptions.
    bool wait_until_ready(milliseconds timeout);
    // True once the output holds at least `count` dumps.
    bool wait_for_dumps(std::size_t count, milliseconds timeout);
    bool wait_for_output_containing(const std::string& text, milliseconds timeout);

    std::string output() const;
    std::size_t dump_count() const;

    // Read while it runs: CPU time so far and the peak of its resident memory.
    ResourceUse resource_use() const;

    // SIGTERM, so that it leaves the bus and its shared memory goes with it.
    void stop();

  private:
    std::string output_path_;
    std::unique_ptr<test_support::Process> process_;
};

// Runs `fastdds shm clean`, which removes what participants that died without leaving put in
// /dev/shm and keeps what live ones use; the service's ways of running should do so before it
// starts.
void clean_shared_memory();

// Where a scenario's files go, fresh for each run.
std::string scenario_file(const std::string& name);

}  // namespace reliability
