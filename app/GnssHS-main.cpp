// The GNSS hardware service: joins the bus and sends its command to the GNSS service at once and
// then every 3 seconds, until it is stopped. Arguments are ignored.
//
// It leaves the bus before it ends, so peers see it go at once, unless SIGKILL or an exception
// that nothing could catch ends it:
//   SIGTERM, SIGINT, SIGHUP  it ends by that same signal
//   exit status 1            the bus failed, in set-up or in a publish, or the network
//                            interfaces changed (Interfaces.hpp)
//   exit status 2            standard output failed: its reader went (EPIPE), a full disk, ...
//   exit status 3            any other failure, such as memory running out
// A failure is one line on standard error and, unless standard output is what failed, one there.
// Under systemd (Type=notify) it says READY=1 once on the bus, and pings the watchdog after each
// command while it is healthy (Watchdog.hpp).
#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

#include <korvan/Cancellation.hpp>

#include "GnssHS.hpp"
#include "Interfaces.hpp"
#include "Notifier.hpp"
#include "Output.hpp"
#include "StopSignals.hpp"
#include "StopWatcher.hpp"
#include "Watchdog.hpp"

namespace {

enum ExitStatus : int { kBusFailure = 1, kOutputFailure = 2, kOtherFailure = 3 };

// 0xAA55AA55, least significant byte first.
const std::uint8_t kCommand[4] = {0x55, 0xAA, 0x55, 0xAA};
// The wait runs to a fixed deadline, so a signal that is not a stop does not shorten it.
constexpr std::chrono::seconds kCommandPeriod{3};
// How long a line on the way out may wait for an output that nobody reads: a stop must still end
// the service within a second.
constexpr std::chrono::milliseconds kExitOutputWait{100};

struct InterfacesChanged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Until a stop signal, or until standard output fails; the watchdog hears of each command. Ends
// with InterfacesChanged once the network interfaces differ from those the bus started on.
void send_commands(const korvan::Cancellation& stop, Watchdog& watchdog) {
    Watchdog::Counts counts;
    const std::set<std::string> interfaces = interface_addresses();
    while (dump::stdout_failure() == 0) {
        GnssHS_command_Pub(kCommand, "Gnss_Service", sizeof kCommand);
        ++counts.sent;
        counts.dumped = GnssHS_dumped();
        watchdog.beat(GnssHS_part->health(), counts, std::chrono::steady_clock::now());
        const std::string changes = interface_changes(interfaces, interface_addresses());
        if (!changes.empty()) {
            throw InterfacesChanged("the network interfaces changed (" + changes +
                                    "): the bus cannot take them up, so the service ends to be "
                                    "started again on them");
        }
        if (stop.wait_for(kCommandPeriod)) {
            return;
        }
    }
}

void say_failure(const std::string& what) {
    dump::write_stdout("ending after a failure: " + what + "\n");
    dump::write_stderr("gnss-hardware-service: " + what + "\n");
}

int leave_with(ExitStatus status, const std::string& what) {
    dump::bound_output_waits(kExitOutputWait);
    say_failure(what);
    GnssHS_leave();
    return status;
}

}  // namespace

int main() {
    dump::prepare_standard_streams();
    // Such as one that Fast DDS raises while it unwinds from a failed set-up (memory short).
    dump::end_terminate_with(say_failure, kOtherFailure);
    try {
        stop::StopSignals signals;  // before the bus starts any thread
        korvan::Cancellation stop;
        stop::StopWatcher watcher(signals, [&stop] { stop.request(); });
        const dump::StdoutFailureHook wake_on_failure([&signals] { signals.wake(); });
        notify::Notifier notifier;
        Watchdog watchdog(notifier);
        GnssHS_init(0, "Gnss_Hardware_Service", stop);
        watchdog.ready(GnssHS_part->health(), {}, std::chrono::steady_clock::now());
        send_commands(stop, watchdog);
        const int signal_number = watcher.finish();
        if (signal_number == 0) {
            return leave_with(kOutputFailure, dump::stdout_failure_text());
        }
        dump::bound_output_waits(kExitOutputWait);
        GnssHS_leave();
        stop::end_by_signal(signal_number);
    } catch (const korvan::KorvanError& error) {
        return leave_with(kBusFailure, error.what());
    } catch (const InterfacesChanged& error) {
        return leave_with(kBusFailure, error.what());
    } catch (const std::exception& error) {
        return leave_with(kOtherFailure, error.what());
    }
}
