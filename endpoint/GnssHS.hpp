// The GNSS hardware service's presence on the bus: its participant, its publishers and
// address-filtered subscriptions on the command and telemetry topics, the dumps of what it
// receives and the relay of the bus's log lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvan/Korvan.hpp>

extern std::string topic_name_cmd;
extern std::string topic_name_tlm;
extern std::string servername;
// The one participant; set by GnssHS_init, released only by GnssHS_leave.
extern korvan::Korvan* GnssHS_part;

// Joins the bus once; later calls do nothing. The filter passes messages addressed to
// `servername`, whatever `name` the participant bears. A send waiting for its addressee gives up
// once `stop` is requested.
void GnssHS_init(std::uint8_t domain, std::string name);
void GnssHS_init(std::uint8_t domain, std::string name, korvan::Cancellation stop);

// Deletes the participant, so peers see it leave at once instead of after its lease, and its
// shared-memory files go with it; does nothing when there is none.
void GnssHS_leave();

// Sends `length` bytes at `data` to service `dest`; valid only after GnssHS_init.
void GnssHS_command_Pub(const void* data, std::string dest, std::uint16_t length);
void GnssHS_telemetry_Pub(const void* data, std::string dest, std::uint16_t length);

void command_callback(std::string source, std::string dest, std::string type, std::string extra1,
                      std::string extra2, const std::vector<std::uint8_t>& data);
void telemetry_callback(std::string source, std::string dest, std::string type, std::string extra1,
                        std::string extra2, const std::vector<std::uint8_t>& data);

void GnssHSWriteLog(const std::string& line);

// How many messages the subscriptions have dumped so far.
std::uint64_t GnssHS_dumped();
