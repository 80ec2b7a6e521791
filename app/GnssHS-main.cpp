// The GNSS hardware service: joins the bus and sends its command to the GNSS service at once and
// then every 3 seconds, until it is stopped. SIGTERM or SIGINT makes it leave the bus and then end
// by that same signal; SIGKILL ends it at once. Arguments are ignored.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "GnssHS.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCommandPeriod{3};

// systemd's stop and Ctrl-C. One that the service was started with ignored (as a shell does for
// a background job) stays ignored, as it was before the service knew of stop signals.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGTERM, SIGINT}) {
        struct sigaction current {};
        sigaction(signal_number, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            sigaddset(&signals, signal_number);
        }
    }
    return signals;
}

// Blocked before the bus starts its threads, which inherit the mask, so a stop signal stays
// pending until wait_for_stop_signal takes it and no thread is ever interrupted by it.
void block_stop_signals(const sigset_t& signals) {
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

timespec to_timespec(Clock::duration duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

// Waits `period` and returns 0, or returns the stop signal that came first. The wait runs to a
// fixed deadline, so another signal that cuts it short (as a stop and continue does) does not
// shorten the period.
int wait_for_stop_signal(const sigset_t& signals, Clock::duration period) {
    const auto deadline = Clock::now() + period;
    for (auto left = period; left > Clock::duration::zero(); left = deadline - Clock::now()) {
        const timespec timeout = to_timespec(left);
        const int signal_number = sigtimedwait(&signals, nullptr, &timeout);
        if (signal_number > 0) {
            return signal_number;
        }
    }
    return 0;
}

// Ends the process as that signal's default action does, so whoever started it (systemd, a
// shell) sees that it was stopped and by which signal.
[[noreturn]] void end_by_signal(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    // By default SIGTERM and SIGINT end the process, so raise does not return.
    std::abort();
}

}  // namespace

int main() {
    // 0xAA55AA55, least significant byte first.
    static const std::uint8_t command[4] = {0x55, 0xAA, 0x55, 0xAA};

    const sigset_t stop = stop_signals();
    block_stop_signals(stop);
    GnssHS_init(0, "Gnss_Hardware_Service");
    for (;;) {
        GnssHS_command_Pub(command, "Gnss_Service", sizeof command);
        if (const int signal_number = wait_for_stop_signal(stop, kCommandPeriod)) {
            GnssHS_leave();
            end_by_signal(signal_number);
        }
    }
}
