/*
 * Starts another program with fork and execve, can take its standard output through a pipe, and
 * ends it when the object goes. The constructor prepares arguments, environment and descriptors
 * before the fork, so the child only has to put them in place. From then on pid_ names the process
 * until wait() reaps it and sets ended_, which signal() and the destructor go by.
 */
#include "Child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {
namespace {

// The pointers lead into the strings themselves, so `texts` must stay unchanged until execve; the
// null at the end is what execve stops at.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args, Output output,
             const std::vector<std::string>& env, bool discard_stderr) {
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The given entries replace inherited ones of the same name: getenv finds the first.
    std::vector<std::string> env_text(env.begin(), env.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string inherited(*entry);
        // The name keeps its "=", so a given "PATH=/bin" replaces "PATH=..." but not "PATHS=...".
        const std::string name = inherited.substr(0, inherited.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& given) {
                return given.compare(0, name.size(), name) == 0;
            })) {
            env_text.push_back(inherited);
        }
    }
    std::vector<char*> argv = pointers_to(argv_text);
    std::vector<char*> envp = pointers_to(env_text);

    int pipe_fds[2] = {-1, -1};
    if (output == Output::capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const bool needs_null = output == Output::discard || discard_stderr;
    const int null_fd = needs_null ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec: the parent has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would come; a changed
        // parent pid shows that, and the child ends itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // dup2 gives a copy without O_CLOEXEC, so the copy survives execve while the original
        // descriptors close there.
        if (output == Output::capture) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
        } else if (output == Output::discard) {
            ::dup2(null_fd, STDOUT_FILENO);
        }
        if (discard_stderr) {
            ::dup2(null_fd, STDERR_FILENO);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (null_fd >= 0) {
        ::close(null_fd);
    }
    if (output == Output::capture) {
        ::close(pipe_fds[1]);
        output_fd_ = pipe_fds[0];
    }
    if (pid_ < 0) {
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(errno));
    }
}

Child::~Child() {
    if (!ended_) {
        signal(SIGTERM);
        if (!wait(std::chrono::seconds(5))) {
            signal(SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
    if (output_fd_ >= 0) {
        ::close(output_fd_);
    }
}

void Child::signal(int signal_number) {
    // Once reaped, the pid may belong to another process, so it must not be signalled any more.
    if (!ended_) {
        ::kill(pid_, signal_number);
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. The deadline is tested after this, so even a
        // timeout of 0 checks once.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Child::read_all() {
    std::string text;
    char buffer[4096];
    // Ends at once with an empty text if output was not captured; otherwise it blocks until every
    // write end of the pipe is closed.
    for (ssize_t n; output_fd_ >= 0 && (n = ::read(output_fd_, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string own_executable() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        throw std::runtime_error("cannot find this program's own path");
    }
    // readlink adds no terminating null, so the length it returned bounds the text.
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace bench
