// The GNSS hardware service: joins the bus and sends its command to the GNSS service at once and
// then every 3 seconds, until it is stopped. SIGTERM or SIGINT makes it leave the bus and then end
// by that same signal; SIGKILL ends it at once. Arguments are ignored.
#include <chrono>
#include <cstdint>

#include "GnssHS.hpp"
#include "StopSignals.hpp"

int main() {
    // 0xAA55AA55, least significant byte first.
    static const std::uint8_t command[4] = {0x55, 0xAA, 0x55, 0xAA};
    // The wait runs to a fixed deadline, so a signal that is not a stop does not shorten it.
    constexpr std::chrono::seconds kCommandPeriod{3};

    stop::StopSignals stop;  // before the bus starts any thread
    GnssHS_init(0, "Gnss_Hardware_Service");
    for (;;) {
        GnssHS_command_Pub(command, "Gnss_Service", sizeof command);
        if (stop.wait_for(kCommandPeriod) == stop::Wakeup::stop_signal) {
            GnssHS_leave();
            stop::end_by_signal(stop.received());
        }
    }
}
