/*
 * Starts a program with its standard output on a pipe and lets a test read that output line by
 * line under a deadline, signal the program and collect its wait status. The constructor leaves
 * the pipe's read end in stdout_fd_; the other reading methods all go through read_line, which
 * keeps bytes beyond the returned line in pending_ for the next call. Only wait() sets exited_,
 * after the child is reaped, and from then on signal() and the destructor leave its pid alone.
 */
#include "Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The given entries replace inherited ones of the same name.
    std::vector<std::string> env_text(env.begin(), env.end());
    auto overridden = [&env](const std::string& entry) {
        // The '=' stays in the name, so a given "PATH=/x" replaces "PATH=/bin" but not "PATHS=1".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const auto& given : env) {
            if (given.compare(0, name.size(), name) == 0) return true;
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) env_text.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // Both pipe ends are close-on-exec, so the program keeps only the copy made on its standard
    // output, since dup2 clears that flag.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const int result =
        ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write end must go too: while it is open, read() never reports end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns the error number itself. The read end is closed by hand because a
    // throwing constructor runs no destructor.
    if (result != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(result));
    }
    stdout_fd_ = pipe_fds[0];
}

Process::~Process() {
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_fd_);
}

std::optional<std::string> Process::read_line(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd fd{stdout_fd_, POLLIN, 0};
        // With no time left this still polls once with 0, so output already in the pipe is
        // returned even after the deadline.
        if (::poll(&fd, 1, milliseconds_until(deadline)) <= 0) {
            return std::nullopt;
        }
        char buffer[65536];
        const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
        // Text after the last newline stays in pending_ when output ends and is not returned as a
        // line.
        if (got <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> Process::wait_for_line(
    const std::function<bool(const std::string&)>& match, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (auto line = read_line(milliseconds(milliseconds_until(deadline)))) {
        if (match(*line)) {
            return line;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Process::wait_for_line_containing(const std::string& text,
                                                             milliseconds timeout) {
    return wait_for_line(
        [&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> Process::lines_during(milliseconds period) {
    const auto deadline = Clock::now() + period;
    std::vector<std::string> lines;
    while (auto line = read_line(milliseconds(milliseconds_until(deadline)))) {
        lines.push_back(std::move(*line));
    }
    return lines;
}

void Process::signal(int signal_number) {
    if (!exited_) {
        ::kill(pid_, signal_number);
    }
}

std::optional<int> Process::wait(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the program runs. Reaping it frees the pid for reuse, which is why
        // exited_ must be set here.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return status;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

}  // namespace test_support
