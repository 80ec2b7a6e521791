#include "KorvanCli.hpp"

#include <sys/wait.h>

#include <algorithm>

namespace cli_test {

using test_support::Process;

Finished run_korvan(const std::vector<std::string>& args, milliseconds timeout,
                    const std::string& stdin_path) {
    // The shell joins standard error to the pipe and sets the input, then becomes korvan.
    std::vector<std::string> shell_args = {
        "-c", R"(exec "$0" "$@" 2>&1 <"${KORVAN_TEST_STDIN:-/dev/null}")", KORVAN_PATH};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    Process process("/bin/sh", shell_args, {"KORVAN_TEST_STDIN=" + stdin_path});
    Finished finished{-1, {}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::chrono::duration_cast<milliseconds>(deadline -
                                                        std::chrono::steady_clock::now());
    };
    // Lines until the end of the output, then the exit, which follows once it has left the bus.
    while (auto line = process.read_line(left())) {
        finished.lines.push_back(*line);
    }
    if (const auto status = process.wait(std::max(left(), milliseconds(0)))) {
        finished.status = shell_status(*status);
    }
    return finished;
}

std::unique_ptr<Process> start_korvan(const std::vector<std::string>& args) {
    return std::make_unique<Process>(KORVAN_PATH, args);
}

int shell_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

std::vector<std::string> on_domain(std::uint32_t domain, std::vector<std::string> args) {
    args.push_back("--domain");
    args.push_back(std::to_string(domain));
    return args;
}

}  // namespace cli_test
