#include "StopSignals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace stop {
namespace {

// A stop signal that the program was started with ignored (as a shell does for a background
// job) stays ignored.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        sigaction(signal_number, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            sigaddset(&signals, signal_number);
        }
    }
    return signals;
}

int poll_timeout_ms(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        return -1;
    }
    const auto now = Clock::now();
    if (deadline <= now) {
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
}

}  // namespace

StopSignals::StopSignals() : signals_(stop_signals()) {
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    signal_fd_ = signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd_ < 0 || wake_fd_ < 0) {
        throw std::runtime_error("cannot set up the stop signals");
    }
}

StopSignals::~StopSignals() {
    close(signal_fd_);
    close(wake_fd_);
}

Wakeup StopSignals::wait_until(Clock::time_point deadline) {
    for (;;) {
        if (received_ != 0) {
            return Wakeup::stop_signal;
        }
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, poll_timeout_ms(deadline));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("cannot wait for the stop signals");
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd_, &info, sizeof info) == sizeof info) {
                received_ = static_cast<int>(info.ssi_signo);
                return Wakeup::stop_signal;
            }
        }
        // The wake count is never read back, so a wake stays in force.
        if (fds[1].revents & POLLIN) {
            return Wakeup::woken;
        }
        if (ready == 0 && Clock::now() >= deadline) {
            return Wakeup::deadline;
        }
    }
}

bool StopSignals::stop_requested() {
    return wait_until(Clock::time_point::min()) == Wakeup::stop_signal;
}

void StopSignals::wake() {
    const std::uint64_t one = 1;
    // Only a full counter can make this fail, and then the descriptor is readable already.
    [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

void end_by_signal(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    // Every stop signal ends the process by default, so raise does not return.
    std::abort();
}

}  // namespace stop
