// The GNSS hardware service: joins the bus and sends its command to the GNSS service at once and
// then every 3 seconds, until it is killed. Arguments are ignored.
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "GnssHS.hpp"

namespace {

// A sleep cut short by a signal goes on for the time that remains.
void sleep_seconds(unsigned seconds) {
    timespec remaining{static_cast<time_t>(seconds), 0};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace

int main() {
    // 0xAA55AA55, least significant byte first.
    static const std::uint8_t command[4] = {0x55, 0xAA, 0x55, 0xAA};

    GnssHS_init(0, "Gnss_Hardware_Service");
    for (;;) {
        GnssHS_command_Pub(command, "Gnss_Service", sizeof command);
        sleep_seconds(3);
    }
}
