// Reading what a participant's announcement (its SPDP sample) says of itself, its name and its
// certificate, from the datagram: Fast DDS 2 hands a listener the announced identity token before
// the handshake, Fast DDS 3 tells it neither that nor of a participant it refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvan::rtps {

struct AnnouncedIdentity {
    std::array<std::uint8_t, 12> participant{};  // its GUID prefix
    std::string name;
    // The dds.cert.sn property of its identity token; empty when it has none, or no token.
    std::string certificate_subject;
};

// The identity the participant announcement in the RTPS message of `size` bytes carries;
// nullopt when the message carries no announcement, or one it cannot read.
std::optional<AnnouncedIdentity> announced_identity(const std::uint8_t* message, std::size_t size);

}  // namespace korvan::rtps
