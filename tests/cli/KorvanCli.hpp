// The built `korvan` program, run for a test as a real process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Lines.hpp"
#include "Process.hpp"

namespace cli_test {

using std::chrono::milliseconds;

struct Finished {
    // The exit status, or 128 + the signal that ended it, as a shell shows it; -1 if it was
    // still running at the timeout and had to be killed.
    int status;
    // Standard output and standard error together, in the order written.
    std::vector<std::string> lines;
};

// Runs korvan with `args` to its end; `stdin_path` (when not empty) becomes its standard input.
Finished run_korvan(const std::vector<std::string>& args, milliseconds timeout,
                    const std::string& stdin_path = "");

// Starts korvan with `args`; its standard output is read through the process, its standard
// error goes to the test's.
std::unique_ptr<test_support::Process> start_korvan(const std::vector<std::string>& args);

// The status as run_korvan reports it.
int shell_status(int wait_status);

// `args` with "--domain N" added.
std::vector<std::string> on_domain(std::uint32_t domain, std::vector<std::string> args);

using test_support::split_lines;

}  // namespace cli_test
