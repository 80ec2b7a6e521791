#include "GnssHS.hpp"

#include <atomic>
#include <utility>

#include "Dump.hpp"
#include "Output.hpp"

std::string topic_name_cmd = "Command";
std::string topic_name_tlm = "Telemetry";
std::string servername = "Gnss_Hardware_Service";
korvan::Korvan* GnssHS_part = nullptr;

namespace {

constexpr std::uint16_t kLeaseMs = 3000;
std::atomic<std::uint64_t> dumped{0};

void dump_message(const char* heading, const std::string& source, const std::string& dest,
                  const std::string& type, const std::vector<std::uint8_t>& data) {
    dump::write_stdout(dump::format_message(heading, source, dest, type, data.data(), data.size()));
    ++dumped;
}

}  // namespace

void GnssHS_init(std::uint8_t domain, std::string name) {
    GnssHS_init(domain, std::move(name), korvan::Cancellation());
}

void GnssHS_init(std::uint8_t domain, std::string name, korvan::Cancellation stop) {
    if (GnssHS_part != nullptr) {
        return;
    }
    const std::string filter = "dest = '" + servername + "'";
    GnssHS_part =
        new korvan::Korvan(domain, kLeaseMs, name, GnssHSWriteLog, korvan::BusView::own_topics,
                           korvan::KorvanLimits{}, std::move(stop));
    // A command sent at start is not lost to a Gnss_Service found a little later, as across
    // hosts or through a Discovery Server.
    GnssHS_part->create_pub(topic_name_cmd, korvan::FirstMessage::waits_for_addressee);
    GnssHS_part->create_pub(topic_name_tlm, korvan::FirstMessage::waits_for_addressee);
    // A dump that cannot wait for a reader is written on the thread that received the message,
    // which saves waking the delivery thread for each; one that can (a pipe, a terminal) stays
    // on the delivery thread, so that a slow reader never holds up Fast DDS's threads.
    const korvan::HandlerPromise dumps = dump::stdout_never_waits()
                                             ? korvan::HandlerPromise::never_blocks
                                             : korvan::HandlerPromise::none;
    GnssHS_part->create_sub(topic_name_cmd, command_callback, filter, {}, dumps);
    GnssHS_part->create_sub(topic_name_tlm, telemetry_callback, filter, {}, dumps);
}

void GnssHS_leave() {
    delete GnssHS_part;
    GnssHS_part = nullptr;
}

void GnssHS_command_Pub(const void* data, std::string dest, std::uint16_t length) {
    GnssHS_part->publish(topic_name_cmd, "Gnss_Hardware_Service", dest, "command", data, length, "",
                         "");
}

void GnssHS_telemetry_Pub(const void* data, std::string dest, std::uint16_t length) {
    GnssHS_part->publish(topic_name_tlm, "Gnss_Hardware_Service", dest, "telemetry", data, length,
                         "", "");
}

void command_callback(std::string source, std::string dest, std::string type, std::string,
                      std::string, const std::vector<std::uint8_t>& data) {
    dump_message("Command", source, dest, type, data);
}

void telemetry_callback(std::string source, std::string dest, std::string type, std::string,
                        std::string, const std::vector<std::uint8_t>& data) {
    dump_message("Telemetry", source, dest, type, data);
}

std::uint64_t GnssHS_dumped() {
    return dumped;
}

void GnssHSWriteLog(const std::string& line) {
    dump::write_stdout(line + "\n");
}
