// The host's network interfaces as Fast DDS 2.9 sees them: it reads them once, when the
// participant is made, and never again, so an interface that goes and comes back (DHCP, a VPN, a
// container restart) or appears later is never used, and one that went leaves it sending into
// "No such device". Korvan, too, fits its datagrams to the interfaces' MTU once, so one lowered
// later (a VPN or PPPoE link renegotiated, an operator's `ip link set mtu`) gets datagrams that
// cross it in fragments again. The service compares them after each command and, once they
// differ, ends with one line (exit 1), so that systemd starts it again on the interfaces there
// are now.
#pragma once

#include <set>
#include <string>

// Each interface that is up, with its index, each of its IPv4 addresses and its MTU ("eth0#2
// 10.0.0.2 mtu 1500"): the index tells one made again under the same name and address. The
// service's transport is UDPv4, and IPv6 addresses come and go by themselves (a link-local one a
// moment after its link is up, temporary ones every day), which must not restart it.
std::set<std::string> interface_addresses();

// What changed from `before` to `after`, as a line names it ("eth1#3 10.0.0.2 mtu 1500 went;
// eth1#4 10.0.0.2 mtu 1500 came"); empty when nothing did.
std::string interface_changes(const std::set<std::string>& before,
                              const std::set<std::string>& after);
