// A small bus peer for the reliability scenarios, run as its own process so that it can be killed,
// restarted or put in another network namespace. Every message it sends carries a marker byte and
// a 4-byte big-endian sequence number, so a receiver can tell lost, repeated or reordered ones.
//
//   reliability-peer flood DOMAIN NAME DEST COUNT MARKER
//       Sends COUNT messages to DEST as fast as the bus takes them, even sequence numbers on
//       Command and odd ones on Telemetry; prints "sent N" after every 1000 and at the end, and
//       "delivered" once the receivers have acknowledged them all.
//   reliability-peer converse DOMAIN NAME DEST PERIOD_MS
//       Sends a command to DEST every PERIOD_MS ("sent N"), and prints what is addressed to NAME
//       ("received TOPIC from SOURCE") and the peers it sees come and go ("peer NAME
//       present|gone").
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <korvan/Korvan.hpp>

#include "Dump.hpp"

namespace {

constexpr std::uint16_t kLeaseMs = 3000;
constexpr std::uint32_t kProgressEvery = 1000;
const std::string kCommand = "Command";
const std::string kTelemetry = "Telemetry";

void print_line(const std::string& line) {
    dump::write_stdout(line + "\n");
}

std::vector<std::uint8_t> numbered_payload(std::uint8_t marker, std::uint32_t sequence) {
    return {marker, static_cast<std::uint8_t>(sequence >> 24),
            static_cast<std::uint8_t>(sequence >> 16), static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence)};
}

void send_numbered(korvan::Korvan& bus, const std::string& topic, const std::string& name,
                   const std::string& dest, std::uint8_t marker, std::uint32_t sequence) {
    const auto payload = numbered_payload(marker, sequence);
    const std::string type = topic == kCommand ? "command" : "telemetry";
    bus.publish(topic, name, dest, type, payload.data(), payload.size(), "", "");
}

// The service's subscriptions must have matched, or the first messages would go to no one.
void wait_for_receiver(korvan::Korvan& bus, const std::string& topic) {
    if (!bus.wait_for_subscribers(topic, 1, std::chrono::seconds(20))) {
        throw korvan::KorvanError("no subscriber on " + topic);
    }
}

int flood(std::uint32_t domain, const std::string& name, const std::string& dest,
          std::uint32_t count, std::uint8_t marker) {
    korvan::Korvan bus(domain, kLeaseMs, name, nullptr);
    bus.create_pub(kCommand);
    bus.create_pub(kTelemetry);
    wait_for_receiver(bus, kCommand);
    wait_for_receiver(bus, kTelemetry);
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
        send_numbered(bus, sequence % 2 == 0 ? kCommand : kTelemetry, name, dest, marker, sequence);
        if ((sequence + 1) % kProgressEvery == 0 || sequence + 1 == count) {
            print_line("sent " + std::to_string(sequence + 1));
        }
    }
    // Whatever the receiver has not acknowledged could not be repaired once this peer is gone.
    const bool delivered = bus.wait_for_delivery(kCommand, std::chrono::seconds(20)) &&
                           bus.wait_for_delivery(kTelemetry, std::chrono::seconds(20));
    print_line(delivered ? "delivered" : "not delivered");
    return delivered ? 0 : 1;
}

[[noreturn]] int converse(std::uint32_t domain, const std::string& name, const std::string& dest,
                          std::chrono::milliseconds period) {
    korvan::Korvan bus(domain, kLeaseMs, name, nullptr);
    bus.create_pub(kCommand);
    bus.create_sub(kCommand,
                   [](std::string source, std::string, std::string, std::string, std::string,
                      const std::vector<std::uint8_t>&) {
                       print_line("received Command from " + dump::escape_text(source));
                   },
                   "dest = '" + name + "'", {});
    bus.watch_peers([](const std::string& peer, bool present) {
        print_line("peer " + dump::escape_text(peer) + (present ? " present" : " gone"));
    });
    for (std::uint32_t sequence = 0;; ++sequence) {
        send_numbered(bus, kCommand, name, dest, 0, sequence);
        print_line("sent " + std::to_string(sequence));
        std::this_thread::sleep_for(period);
    }
}

std::uint32_t number(const char* text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 6 && args[0] == "flood") {
            return flood(number(argv[2]), args[2], args[3], number(argv[5]),
                         static_cast<std::uint8_t>(number(argv[6])));
        }
        if (args.size() == 5 && args[0] == "converse") {
            converse(number(argv[2]), args[2], args[3], std::chrono::milliseconds(number(argv[5])));
        }
    } catch (const korvan::KorvanError& error) {
        std::fprintf(stderr, "reliability-peer: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: reliability-peer flood DOMAIN NAME DEST COUNT MARKER\n"
                 "       reliability-peer converse DOMAIN NAME DEST PERIOD_MS\n");
    return 2;
}
