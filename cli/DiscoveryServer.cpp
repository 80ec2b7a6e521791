// korvan discovery-server: a Discovery Server behind Korvan's guard, for the deployments whose
// participants find each other through one instead of multicast.
#include <korvan/DiscoveryServer.hpp>

#include "Dump.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

// Only flags that were given overwrite a field; the others keep the defaults that
// DiscoveryServerOptions sets.
korvan::DiscoveryServerOptions read_options(const Arguments& arguments) {
    korvan::DiscoveryServerOptions options;
    if (const auto id = arguments.value("id")) {
        options.id = parse_unsigned("id", *id, 0, 255);
    }
    if (const auto address = arguments.value("listen")) {
        options.address = *address;
    }
    if (const auto port = arguments.value("port")) {
        // The upper bound of 65535 is what lets the cast to 16 bits keep the value whole, and the
        // lower bound refuses port 0.
        options.port = static_cast<std::uint16_t>(parse_unsigned("port", *port, 1, 65535));
    }
    return options;
}

// The options are read while the verb is prepared and kept by value in the returned function, so a
// bad flag is reported before a server exists.
PreparedVerb prepare_discovery_server(const Arguments& arguments) {
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        // Its lines are its journal: every one goes to standard output.
        const korvan::DiscoveryServer server(
            options, [](const std::string& line) { dump::write_stdout(line + "\n"); });
        // wait_for gives true once a stop is asked for; an hour that passes without one just
        // begins another wait. The server is a local of this function, so it lives until the loop
        // ends.
        while (!stop.wait_for(std::chrono::hours(1))) {
        }
        return kDone;
    };
}

}  // namespace

// The defaults named in the flag texts are not set here but in DiscoveryServerOptions, so a change
// there needs the same change in these words.
Verb discovery_server_verb() {
    return {
        "discovery-server",
        "serve discovery to the participants of a Discovery Server deployment",
        "[FLAGS]",
        "Runs a Discovery Server, as Fast DDS's fast-discovery-server does with the same id,\n"
        "address and port, until stopped; its clients (ROS_DISCOVERY_SERVER=ADDRESS:PORT, or the\n"
        "discovery-server-client profile) cannot tell the two apart. Every datagram it receives\n"
        "passes the guard of Korvan's own participants first, so one that would abort or wedge\n"
        "Fast DDS is dropped with a line. Its lines, and Fast DDS's rate-limited, go to standard\n"
        "output.",
        "  korvan discovery-server --listen 10.78.0.3\n"
        "      server 0 at 10.78.0.3:11811, where discovery-server-client.xml looks for it\n",
        {
            {"id", "N", "the server's number, 0 to 255, carried in its GUID prefix (default 0)"},
            {"listen", "ADDRESS", "the IPv4 address its clients reach it at (default 0.0.0.0)"},
            {"port", "P", "the UDP port (default 11811)"},
            {"help", "", "show this text"},
            {"version", "", "show korvan's version"},
        },
        false,
        prepare_discovery_server,
    };
}

}  // namespace cli
