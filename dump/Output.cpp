#include "Output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace dump {
namespace {

using Clock = std::chrono::steady_clock;

// Not an errno: a bounded write gave up on a reader that does not read.
constexpr int kGaveUp = -1;

// Milliseconds; negative while writes may wait as long as their reader takes.
std::atomic<long long> wait_limit_ms{-1};

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// 0 once the descriptor takes a write, an errno if polling it fails, kGaveUp at the deadline.
int wait_writable(int fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pollfd ready{fd, POLLOUT, 0};
        const int count = poll(&ready, 1, poll_timeout_ms(deadline));
        if (count > 0) {
            // POLLERR (a pipe without reader) and the like: the write says which error it is.
            return 0;
        }
        if (count == 0) {
            return kGaveUp;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// One standard stream, shared by every thread of the program.
class Stream {
  public:
    explicit Stream(int fd) : fd_(fd) {}

    // 0 when all of the text went out, else the errno of the failed write, or kGaveUp.
    int write(std::string_view text) {
        const long long limit = wait_limit_ms.load();
        if (limit < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            return write_all(text, std::nullopt);
        }
        if (gave_up_.load()) {
            return kGaveUp;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        const int result = lock_by(lock, deadline) ? write_all(text, deadline) : kGaveUp;
        if (result == kGaveUp) {
            gave_up_ = true;
        }
        return result;
    }

  private:
    // Tried rather than timed: ThreadSanitizer cannot follow the timed lock of glibc, and only a
    // program on its way out waits here.
    static bool lock_by(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        while (!lock.try_lock()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // With a deadline, each write is at most PIPE_BUF bytes after the descriptor was seen
    // writable, so that no single write can block: a pipe that polls writable has room for that.
    int write_all(std::string_view text, std::optional<Clock::time_point> deadline) {
        const char* next = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            if (deadline) {
                if (const int waited = wait_writable(fd_, deadline); waited != 0) {
                    return waited;
                }
            }
            const std::size_t chunk = deadline ? std::min<std::size_t>(left, PIPE_BUF) : left;
            const ssize_t written = ::write(fd_, next, chunk);
            if (written > 0) {
                next += written;
                left -= static_cast<std::size_t>(written);
            } else if (written == 0) {
                return EIO;
            } else if (errno == EAGAIN) {
                // A descriptor some other program made non-blocking: wait as a blocking one would.
                if (const int waited = wait_writable(fd_, deadline); waited != 0) {
                    return waited;
                }
            } else if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }

    const int fd_;
    std::mutex mutex_;
    std::atomic<bool> gave_up_{false};
};

// Never destroyed: a writer stuck on a reader that does not read may still hold the lock of one
// when the program ends.
Stream& standard_output() {
    static Stream* const stream = new Stream(STDOUT_FILENO);
    return *stream;
}

Stream& standard_error() {
    static Stream* const stream = new Stream(STDERR_FILENO);
    return *stream;
}

std::atomic<int> first_failure{0};

struct FailureHook {
    std::mutex mutex;
    std::function<void()> hook;
};

FailureHook& failure_hook() {
    static FailureHook* const hook = new FailureHook;
    return *hook;
}

void keep_failure(int error) {
    int none = 0;
    if (!first_failure.compare_exchange_strong(none, error)) {
        return;
    }
    FailureHook& failure = failure_hook();
    std::lock_guard<std::mutex> lock(failure.mutex);
    if (failure.hook) {
        failure.hook();
    }
}

struct TerminateReport {
    std::function<void(const std::string&)> report;
    int status = 0;
};

TerminateReport& terminate_report() {
    static TerminateReport* const report = new TerminateReport;
    return *report;
}

std::string what_terminates() {
    const auto current = std::current_exception();
    if (!current) {
        return "ended by std::terminate without an exception";
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        return std::string("an exception that could not be caught: ") + error.what();
    } catch (...) {
    }
    return "an exception of unknown type that could not be caught";
}

[[noreturn]] void report_and_exit() {
    const TerminateReport& terminating = terminate_report();
    bound_output_waits(std::chrono::milliseconds(100));
    try {
        terminating.report(what_terminates());
    } catch (...) {
        // Out of memory for the line itself: the status still says it.
    }
    std::_Exit(terminating.status);
}

}  // namespace

void prepare_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // Read-only for an output and write-only for the input, so that using it fails with
        // EBADF exactly as the missing descriptor would have.
        const int placeholder = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
        if (placeholder >= 0 && placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

bool write_stdout(std::string_view text) {
    if (first_failure.load() != 0) {
        return false;
    }
    const int result = standard_output().write(text);
    if (result > 0) {
        keep_failure(result);
    }
    return result == 0;
}

bool stdout_never_waits() {
    struct stat output {};
    if (::fstat(STDOUT_FILENO, &output) != 0) {
        return false;
    }
    if (S_ISREG(output.st_mode)) {
        return true;
    }
    struct stat null {};
    return S_ISCHR(output.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           output.st_rdev == null.st_rdev;
}

int stdout_failure() {
    return first_failure.load();
}

std::string stdout_failure_text() {
    const int error = first_failure.load();
    return error == 0 ? std::string()
                      : "cannot write standard output: " + std::string(std::strerror(error));
}

StdoutFailureHook::StdoutFailureHook(std::function<void()> hook) {
    FailureHook& failure = failure_hook();
    std::lock_guard<std::mutex> lock(failure.mutex);
    failure.hook = std::move(hook);
    if (first_failure.load() != 0) {
        failure.hook();
    }
}

StdoutFailureHook::~StdoutFailureHook() {
    FailureHook& failure = failure_hook();
    std::lock_guard<std::mutex> lock(failure.mutex);
    failure.hook = nullptr;
}

void bound_output_waits(std::chrono::milliseconds limit) {
    wait_limit_ms = std::max<long long>(limit.count(), 0);
}

bool write_stderr(std::string_view text) {
    return standard_error().write(text) == 0;
}

void end_terminate_with(std::function<void(const std::string& what)> report, int status) {
    terminate_report() = {std::move(report), status};
    std::set_terminate(report_and_exit);
}

}  // namespace dump
