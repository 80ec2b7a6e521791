// korvan doctor: looks at the bus and at this host for what stops the services from talking, and
// says each fault in one line with what to do about it.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Dump.hpp"
#include "Graph.hpp"
#include "Multicast.hpp"

namespace cli {
namespace {

using std::chrono::milliseconds;

// Long enough to see the service's 3-second command twice after the observers have matched.
constexpr milliseconds kDefaultGathering{7000};
// How long gather waits between two calls of the announcement listener's take, and so the longest
// single wait in its loop.
constexpr milliseconds kLookPeriod{100};
constexpr milliseconds kLoopbackPatience{1000};
const std::vector<std::string> kDefaultExpected = {"Gnss_Hardware_Service"};
// A gap this far from a service's period is one it did not keep.
constexpr milliseconds kPeriodTolerance{600};
// Fast DDS's standard port mapping: a domain's participants take ports from here on.
constexpr std::uint32_t kPortBase = 7400;
// Domain 0 has ports 7400 to 7649, domain 1 has 7650 to 7899, and so on in blocks of 250.
constexpr std::uint32_t kDomainGain = 250;
// The line the bus layer logs when /dev/shm has no room for a participant's shared memory.
const std::string kSharedMemoryLeftOut = "shared memory left out (";

// A service the doctor knows the habits of.
struct KnownService {
    // Compared exactly with participants' names and with the source of each message, so it must be
    // spelled as the service spells it.
    std::string name;
    std::string topic;
    milliseconds period;
};
// check_periods goes through this table, so a service is held to a period only if it is listed
// here. This is separate from --expect, which asks only for presence.
const std::vector<KnownService> kKnownServices = {
    {"Gnss_Hardware_Service", "Command", milliseconds(3000)},
};

// The checks append these to one vector, whose order is the order of the report. The number of
// faults among them decides the exit status.
struct Finding {
    bool fault;  // else a note, which does not make the bus unhealthy
    std::string check;
    std::string text;
    std::string to_do;
};

// read_options fills this by position, so the order of the fields must stay in step with its
// return statement.
struct DoctorOptions {
    BusOptions bus;
    milliseconds gathering;
    bool json;
    std::vector<std::string> expected;
};

// One message without its payload. The time is when the doctor's observer got it, by this host's
// clock, and not a time set by the sender.
struct Heard {
    std::string topic, source, dest;
    Clock::time_point at;
};

// What the doctor gathered, to judge afterwards.
struct Gathered {
    korvan::BusGraph graph;
    // The messages and the log lines are appended by callbacks under the mutex in gather; the
    // other fields are set by gather itself.
    std::vector<Heard> messages;
    std::vector<std::string> own_log;
    milliseconds observed{0};  // since its observers were made
    // Here and in the next field a text is the reason for a failure, and empty means that it
    // worked.
    std::string local_multicast;
    std::string listening;
    // GUID prefixes, as guid_prefix writes them, of the participants heard by multicast.
    std::set<std::string> announced;
};

// Each piece between commas goes through parse_name, so "A,B" gives two names. An empty list gives
// none, and then no service can be missing. A comma at the very end adds no empty name, but two
// together hand one to parse_name.
std::vector<std::string> names_from(const std::string& list) {
    std::vector<std::string> names;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        names.push_back(parse_name("expect", name));
    }
    return names;
}

DoctorOptions read_options(const Arguments& arguments) {
    const auto wait = arguments.value("wait");
    const auto expected = arguments.value("expect");
    return {bus_options(arguments), wait ? parse_seconds("wait", *wait) : kDefaultGathering,
            arguments.has("json"), expected ? names_from(*expected) : kDefaultExpected};
}

std::string seconds_of(Clock::duration duration) {
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << std::chrono::duration<double>(duration).count() << " s";
    return text.str();
}

// The other participants as services see them: a query that is only looking does not count.
std::vector<const korvan::BusParticipant*> peers_of(const korvan::BusGraph& graph) {
    // The pointers lead into the graph's own vector, so they hold only while that graph lives and
    // its participants are not changed.
    std::vector<const korvan::BusParticipant*> peers;
    for (const korvan::BusParticipant& participant : graph.participants) {
        if (!participant.query) {
            peers.push_back(&participant);
        }
    }
    return peers;
}

// Groups the peers by name, then asks two things: whether each expected name is there, and whether
// any name, expected or not, is held by more than one participant.
void check_services(const Gathered& gathered, const DoctorOptions& options,
                    std::vector<Finding>& findings) {
    std::map<std::string, std::vector<std::string>> by_name;
    for (const korvan::BusParticipant* peer : peers_of(gathered.graph)) {
        by_name[peer->name].push_back(guid_prefix(peer->guid));
    }
    const std::string domain = std::to_string(options.bus.domain);
    for (const std::string& name : options.expected) {
        // count is used because operator[] would add an empty entry for the missing name.
        if (by_name.count(name) == 0) {
            findings.push_back(
                {true, "missing-service",
                 name_column(name) + " is not on domain " + domain + " (looked for " +
                     seconds_text(options.gathering) + ")",
                 "start it (systemctl start gnss-hardware-service for the service), or check that "
                 "it runs on this domain and that this host reaches its network"});
        }
    }
    for (const auto& [name, prefixes] : by_name) {
        if (prefixes.size() < 2) {
            continue;
        }
        std::string listed;
        for (const std::string& prefix : prefixes) {
            listed += (listed.empty() ? "" : ", ") + prefix;
        }
        // One finding covers all holders of a name, and the GUID prefixes tell them apart where
        // the name cannot.
        findings.push_back(
            {true, "doubled-service",
             std::to_string(prefixes.size()) + " participants are named " + name_column(name) +
                 " (" + listed + "): each gets what is addressed to that name",
             "stop the one that should not run (korvan peers shows where each runs)"});
    }
}

// Judges one service by the arrival times of its messages on its own topic and adds one finding at
// most. check_periods calls it only when exactly one participant has the name, since the messages
// are told apart by source name alone.
void check_period(const Gathered& gathered, const KnownService& service,
                  std::vector<Finding>& findings) {
    std::vector<Clock::time_point> sent;
    for (const Heard& message : gathered.messages) {
        if (message.topic == service.topic && message.source == service.name) {
            sent.push_back(message.at);
        }
    }
    const std::string period = seconds_of(service.period);
    const std::string to_do =
        "look at its log (journalctl -u gnss-hardware-service): a service "
        "held up by its host or by a peer that does not acknowledge";
    if (sent.empty()) {
        // Only a look longer than a period and the time to match tells that nothing came.
        if (gathered.observed >= service.period + kPeriodTolerance * 2) {
            // For a period of 3000 ms the look must have lasted 3000 + 2 * 600 = 4200 ms. With a
            // shorter --wait, silence proves nothing and is passed over.
            findings.push_back({true, "off-period",
                                name_column(service.name) + " sent nothing on " + service.topic +
                                    " in " + seconds_of(gathered.observed) + "; it sends every " +
                                    period,
                                to_do});
        }
        return;
    }
    // Starts at the second message, since a gap needs two; a single message passes.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        const auto gap = sent[i] - sent[i - 1];
        // For a period of 3 s, gaps from 2.4 s to 3.6 s pass, both ends included. One lost message
        // shows as a gap of about 6 s.
        if (gap < service.period - kPeriodTolerance || gap > service.period + kPeriodTolerance) {
            findings.push_back({true, "off-period",
                                name_column(service.name) + " sent on " + service.topic + " " +
                                    seconds_of(gap) +
                                    " after its previous message; it sends "
                                    "every " +
                                    period,
                                to_do});
            // The first bad gap is enough: a service that keeps missing its period would otherwise
            // fill the report.
            return;
        }
    }
}

// A service that is not there is passed over here; check_services reports it if it was expected.
void check_periods(const Gathered& gathered, std::vector<Finding>& findings) {
    for (const KnownService& service : kKnownServices) {
        std::size_t instances = 0;
        for (const korvan::BusParticipant* peer : peers_of(gathered.graph)) {
            instances += peer->name == service.name ? 1 : 0;
        }
        // Two of one name interleave their messages; that fault is said already.
        if (instances == 1) {
            check_period(gathered, service, findings);
        }
    }
}

// Tells whether a message on the topic to dest would reach that name. A filter that picks out dest
// is enough, whoever owns it. A subscription to everything counts only if its owner bears the
// name, or else any onlooker that reads the whole topic would pass for the addressee.
bool has_subscription_of(const korvan::BusGraph& graph, const std::string& topic,
                         const std::string& dest) {
    for (const korvan::BusEndpoint& endpoint : graph.endpoints) {
        // One that cannot read the bus receives nothing, addressed to it or not.
        if (endpoint.kind != korvan::BusEndpoint::Kind::subscription || endpoint.topic != topic ||
            !endpoint.reads_this_bus) {
            continue;
        }
        const auto addressing = korvan::addressing(endpoint.filter, dest);
        // The owner can be null when the graph does not hold the endpoint's participant, so it is
        // tested before its name is read.
        const korvan::BusParticipant* owner = participant_of(graph, endpoint.participant_guid);
        if (addressing == korvan::Addressing::to_dest ||
            (addressing == korvan::Addressing::everything && owner && owner->name == dest)) {
            return true;
        }
    }
    return false;
}

// Works from messages really heard, so a wrong addressee is found only if something was sent to it
// during the look.
void check_addressees(const Gathered& gathered, std::vector<Finding>& findings) {
    std::map<std::pair<std::string, std::string>, std::set<std::string>> senders;
    for (const Heard& message : gathered.messages) {
        // Grouping by topic and addressee gives one finding per pair however many messages there
        // were, and the set names each sender once.
        senders[{message.topic, message.dest}].insert(message.source);
    }
    for (const auto& [key, sources] : senders) {
        const auto& [topic, dest] = key;
        if (has_subscription_of(gathered.graph, topic, dest)) {
            continue;
        }
        std::string from;
        for (const std::string& source : sources) {
            from += (from.empty() ? "" : ", ") + name_column(source);
        }
        findings.push_back({true, "no-addressee",
                            from + " sent on " + dump::escape_text(topic) + " to " +
                                name_column(dest) +
                                ", which has no subscription there: those messages reach nobody",
                            "start " + name_column(dest) + ", or check the name the sender uses"});
    }
}

std::string endpoint_text(const korvan::BusGraph& graph, const korvan::BusEndpoint& endpoint) {
    return (endpoint.kind == korvan::BusEndpoint::Kind::subscription ? "the subscription of "
                                                                     : "the publication of ") +
           participant_text(graph, endpoint.participant_guid) + " on " +
           dump::escape_text(endpoint.topic);
}

// The names are compared whole, against the same list of topics that gather observes.
bool on_the_bus(const korvan::BusEndpoint& endpoint) {
    const auto& topics = bus_topics();
    return std::find(topics.begin(), topics.end(), endpoint.topic) != topics.end();
}

// Only the bus's topics: the domain may carry others (ROS 2's, say) that are none of its business.
void check_endpoints(const Gathered& gathered, std::vector<Finding>& findings) {
    // Goes over the endpoints twice: first each by itself, for its type and the data it can read,
    // then each subscription against each publication, for their QoS.
    const korvan::BusGraph& graph = gathered.graph;
    for (const korvan::BusEndpoint& endpoint : graph.endpoints) {
        if (!on_the_bus(endpoint)) {
            continue;
        }
        // The type is judged first and the else keeps it to one finding per endpoint: with the
        // wrong type it matches nobody here, whatever data it accepts.
        if (endpoint.type != korvan::kMessageTypeName) {
            findings.push_back({true, "wrong-type",
                                endpoint_text(graph, endpoint) + " has the type " +
                                    name_column(endpoint.type) + ", so it matches nobody of " +
                                    korvan::kMessageTypeName,
                                std::string("declare the type as ") + korvan::kMessageTypeName +
                                    " (docs/interop.md)"});
        } else if (!endpoint.reads_this_bus) {
            findings.push_back(
                {true, "unreadable-reader",
                 endpoint_text(graph, endpoint) + " accepts only " +
                     representations_text(endpoint) +
                     " data and can never receive this bus's messages (XCDR1)",
                 "make it accept XCDR1: a @final type, XCDR1 in its data representation QoS "
                 "(docs/interop.md)"});
        }
    }
    // DDS matches a subscription only with a publication that offers at least what it asks.
    for (const korvan::BusEndpoint& reader : graph.endpoints) {
        if (reader.kind != korvan::BusEndpoint::Kind::subscription || !on_the_bus(reader)) {
            continue;
        }
        for (const korvan::BusEndpoint& writer : graph.endpoints) {
            // Endpoints on different topics or with different types do not match anyway, so their
            // QoS says nothing.
            if (writer.kind != korvan::BusEndpoint::Kind::publication ||
                writer.topic != reader.topic || writer.type != reader.type) {
                continue;
            }
            // The comparison relies on the enumerators running from the weaker to the stronger: a
            // reliable reader is then greater than a best-effort writer, which is a mismatch,
            // while a best-effort reader with a reliable writer is fine.
            const bool reliability = reader.reliability > writer.reliability;
            const bool durability = reader.durability > writer.durability;
            if (!reliability && !durability) {
                continue;
            }
            // There is one finding for each pair that cannot match. If both policies fail, only
            // reliability is named, in both halves of the sentence, so that what is asked and what
            // is offered belong to the same policy.
            findings.push_back({true, "qos-mismatch",
                                endpoint_text(graph, reader) + " asks for " +
                                    (reliability ? korvan::name_of(reader.reliability)
                                                 : korvan::name_of(reader.durability)) +
                                    " and " + endpoint_text(graph, writer) + " offers " +
                                    (reliability ? korvan::name_of(writer.reliability)
                                                 : korvan::name_of(writer.durability)) +
                                    ": the two never match",
                                "give both the bus's QoS: reliable, volatile (docs/interop.md)"});
        }
    }
}

// Goes from the nearest cause to the farthest and stops at the first that applies: this host's
// multicast, then the doctor's own listening, then the peers' announcements. Without the first
// two, silence from peers would say nothing about them.
void check_multicast(const Gathered& gathered, std::vector<Finding>& findings) {
    const std::string to_do =
        "give an interface a multicast route (ip route add 224.0.0.0/4 dev IFACE) or name the "
        "peers in a profile (examples/deployment/static-peers.xml)";
    if (!gathered.local_multicast.empty()) {
        findings.push_back({true, "multicast",
                            "multicast does not work on this host (" + gathered.local_multicast +
                                "): participants on other hosts do not find its own",
                            to_do});
        return;
    }
    if (!gathered.listening.empty()) {
        // A note and not a fault, because only the check failed; the bus may be well.
        findings.push_back({false, "multicast",
                            "cannot listen for the domain's announcements (" + gathered.listening +
                                "); multicast from peers was not checked",
                            "run doctor on a host where the port is free to share"});
        return;
    }
    std::vector<std::string> unheard;
    for (const korvan::BusParticipant* peer : peers_of(gathered.graph)) {
        // Matched by GUID prefix and not by name, so that of two participants with one name the
        // silent one is still found.
        if (gathered.announced.count(guid_prefix(peer->guid)) == 0) {
            unheard.push_back(name_column(peer->name));
        }
    }
    // This also covers a domain without peers. Past this point there is at least one, so the
    // comparison of counts below cannot take 0 of 0 for a fault.
    if (unheard.empty()) {
        return;
    }
    std::string names;
    for (const std::string& name : unheard) {
        names += (names.empty() ? "" : ", ") + name;
    }
    const std::size_t peers = peers_of(gathered.graph).size();
    // Some heard shows that multicast arrives; the others may name their peers in a profile.
    const bool none = unheard.size() == peers;
    // With 3 peers, 3 unheard make a fault with the advice about routes, while 1 unheard makes a
    // note.
    findings.push_back({none, "multicast",
                        (none ? "no participant's announcement came by multicast in "
                              : "these participants' announcements did not come by multicast in ") +
                            seconds_of(gathered.observed) + ", though discovery found " +
                            (none ? "them" : "them otherwise") + ": " + names,
                        none ? to_do
                             : "nothing, if they announce seldom (Cyclone DDS: every 30 s) or "
                               "their profiles name their peers; else check the network between "
                               "their hosts and this one"});
}

// "32768 60999" from ip_local_port_range; the reserved ports as ranges from "8000-8100,9000".
std::vector<std::pair<std::uint32_t, std::uint32_t>> port_ranges(const std::string& text,
                                                                 char between) {
    // A space as separator means that low and high stand on one line, so the text is cut at line
    // ends and the stream skips whatever blanks lie between the numbers. With a comma, each item
    // is a range or a single port.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::string item;
    std::stringstream in(text);
    while (std::getline(in, item, between == ' ' ? '\n' : ',')) {
        // Turns "8000-8100" into two numbers that the stream can read one after the other; a dash
        // left in place would be read as the sign of the second.
        std::replace(item.begin(), item.end(), '-', ' ');
        std::stringstream numbers(item);
        std::uint32_t low = 0, high = 0;
        // An item without a number adds nothing, so the lone line break of an empty list of
        // reserved ports gives no range.
        if (numbers >> low) {
            // "9000" has no second number, so the reading of high fails and the range becomes 9000
            // to 9000.
            ranges.emplace_back(low, numbers >> high ? high : low);
        }
    }
    return ranges;
}

// A file that cannot be opened gives an empty text, just as an empty file does; port_ranges then
// finds no ranges in it.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void check_ports(const DoctorOptions& options, std::vector<Finding>& findings) {
    const auto ephemeral = port_ranges(file_text("/proc/sys/net/ipv4/ip_local_port_range"), ' ');
    // Without a readable ephemeral range there is nothing to compare with, so the check says
    // nothing.
    if (ephemeral.empty()) {
        return;
    }
    const auto reserved = port_ranges(file_text("/proc/sys/net/ipv4/ip_local_reserved_ports"), ',');
    // Domain 101 starts at 7400 + 250 * 101 = 32650 and ends at 32899.
    const std::uint32_t first = kPortBase + kDomainGain * options.bus.domain;
    const std::uint32_t last = first + kDomainGain - 1;
    const auto [low, high] = ephemeral.front();
    std::uint32_t exposed = 0;
    // Runs only over the ports that both ranges share, and not at all if they do not meet. For
    // domain 101 and a range of 32768 to 60999 these are 32768 to 32899, or 132 ports.
    for (std::uint32_t port = std::max(first, low); port <= std::min(last, high); ++port) {
        // A port counts as exposed only if no reserved range holds it; none_of gives true for an
        // empty list, so then each shared port counts. Reserving the shared ports is enough to
        // clear the fault.
        exposed += std::none_of(reserved.begin(), reserved.end(), [port](const auto& range) {
            return port >= range.first && port <= range.second;
        });
    }
    if (exposed == 0) {
        return;
    }
    // The domain's whole block, and not just its exposed part, since the text also serves as the
    // value to reserve.
    const std::string ports = std::to_string(first) + "-" + std::to_string(last);
    findings.push_back(
        {true, "ephemeral-ports",
         "domain " + std::to_string(options.bus.domain) + "'s ports " + ports +
             " lie in the kernel's ephemeral range " + std::to_string(low) + "-" +
             std::to_string(high) +
             " (/proc/sys/net/ipv4/ip_local_port_range): any outgoing socket may take one, and a "
             "participant that needs it then cannot join",
         "use a domain whose ports lie outside it (below " +
             std::to_string((low - kPortBase) / kDomainGain) +
             " with this range), or reserve them: sysctl net.ipv4.ip_local_reserved_ports=" +
             ports});
}

void check_own_log(const Gathered& gathered, std::vector<Finding>& findings) {
    for (const std::string& line : gathered.own_log) {
        // A match at the start of the line only, so the constant must stay equal to the beginning
        // of what the bus layer logs.
        if (line.rfind(kSharedMemoryLeftOut, 0) == 0) {
            findings.push_back(
                {true, "shared-memory",
                 "the profile asks for shared memory and this host cannot give a participant "
                 "its room: " +
                     line,
                 "give /dev/shm more room (mount -o remount,size=256M /dev/shm; for the service, "
                 "also fastdds shm clean), or leave shared memory out of the profile"});
        }
    }
}

// Judges only what was gathered, apart from check_ports, which reads this host's /proc. The order
// of the calls is the order of the report: first the host, then the services and their messages,
// then the endpoints.
std::vector<Finding> diagnose(const Gathered& gathered, const DoctorOptions& options) {
    std::vector<Finding> findings;
    check_ports(options, findings);
    check_own_log(gathered, findings);
    check_multicast(gathered, findings);
    check_services(gathered, options, findings);
    check_periods(gathered, findings);
    check_addressees(gathered, findings);
    check_endpoints(gathered, findings);
    // Added last and as a note: it limits what the other checks could see and does not make the
    // bus unhealthy.
    if (!gathered.graph.whole_domain) {
        findings.push_back({false, "partial-view",
                            "a Discovery Server's client is told only of part of the domain: "
                            "what is not shown was not checked",
                            "run doctor as a super client (the default without "
                            "ROS_DISCOVERY_SERVER's client profile)"});
    }
    return findings;
}

// Collects everything before anything is judged, and gives nothing if it is stopped on the way, so
// that no verdict rests on half a look.
std::optional<Gathered> gather(const DoctorOptions& options, korvan::Cancellation& stop) {
    Gathered gathered;
    // Done before the clock for the look is started, so the time it takes is not part of the
    // observed time.
    gathered.local_multicast = local_multicast_fault(kLoopbackPatience);
    // Listening first hears the announcements participants send when they see a newcomer.
    AnnouncementListener listener(options.bus.domain);
    gathered.listening = listener.fault();
    // Declared before the bus because its callbacks use the mutex and gathered: locals are
    // destroyed in reverse order, so both outlive the bus.
    std::mutex mutex;
    const auto bus =
        join_bus(options.bus, "korvan-doctor", stop, korvan::BusView::whole_domain,
                 korvan::Presence::query, [&mutex, &gathered](const std::string& line) {
                     std::lock_guard<std::mutex> lock(mutex);
                     gathered.own_log.push_back(line);
                 });
    // Taken before the first observer is made, so the observed time covers the whole of each
    // observer's life.
    const Clock::time_point start = Clock::now();
    for (const std::string& topic : bus_topics()) {
        // Each observer keeps its own copy of the topic, since the loop is long over when messages
        // arrive. The payload and the other texts are dropped, as no check needs them.
        bus->create_observer(
            topic,
            [&mutex, &gathered, topic](std::string source, std::string dest, std::string,
                                       std::string, std::string, const std::vector<std::uint8_t>&) {
                std::lock_guard<std::mutex> lock(mutex);
                gathered.messages.push_back(
                    {topic, std::move(source), std::move(dest), Clock::now()});
            },
            [](std::uint64_t) {});
    }
    const Clock::time_point end = Clock::now() + options.gathering;
    while (Clock::now() < end) {
        // The wait is cut to the time left, so a --wait that is no multiple of 100 ms is not
        // overrun by a whole step. A stop ends the look at once and drops what was gathered.
        if (stop.wait_for(std::min<Clock::duration>(kLookPeriod, end - Clock::now()))) {
            return std::nullopt;
        }
        listener.take();
    }
    listener.take();
    // The graph is read at the end, when discovery has had the whole look to find participants,
    // and while the bus is still joined.
    gathered.graph = bus->graph();
    gathered.announced = listener.heard();
    gathered.observed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    // The observers still exist here and may be adding messages, so the result is copied under the
    // lock. Being declared last, the lock is released before the bus is destroyed.
    std::lock_guard<std::mutex> lock(mutex);
    return std::optional<Gathered>(gathered);
}

std::string finding_line(const Finding& finding) {
    return std::string(finding.fault ? "fault" : "note") + " " + finding.check + ": " +
           finding.text + "; to do: " + finding.to_do + "\n";
}

// Turns the findings into a report and an exit status; both formats share the same count of
// faults, so they cannot disagree on the health.
int run_doctor(const DoctorOptions& options, korvan::Cancellation& stop) {
    const auto gathered = gather(options, stop);
    // A look that was stopped prints nothing and counts as done, not as a fault.
    if (!gathered) {
        return kDone;
    }
    const std::vector<Finding> findings = diagnose(*gathered, options);
    // Notes are not counted, so a report with notes alone still says healthy and exits 0.
    const std::size_t faults = static_cast<std::size_t>(std::count_if(
        findings.begin(), findings.end(), [](const Finding& finding) { return finding.fault; }));
    const std::size_t participants = peers_of(gathered->graph).size();
    if (options.json) {
        // Made an array from the start, so that without findings the document holds an empty list
        // and not null. The ordered type keeps the keys as they are written here.
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const Finding& finding : findings) {
            listed.push_back({{"severity", finding.fault ? "fault" : "note"},
                              {"check", finding.check},
                              {"text", finding.text},
                              {"to_do", finding.to_do}});
        }
        write_json({{"domain", options.bus.domain},
                    {"healthy", faults == 0},
                    {"participants", participants},
                    {"gathered_ms", gathered->observed.count()},
                    {"findings", listed}});
    } else {
        std::string text;
        for (const Finding& finding : findings) {
            text += finding_line(finding);
        }
        // A summary reads, for example, "2 faults found: 5 participants on domain 0, looked at for
        // 7.00 s". Participants that are queries are not in that number.
        text += faults == 0
                    ? "healthy: "
                    : std::to_string(faults) + (faults == 1 ? " fault" : " faults") + " found: ";
        text += std::to_string(participants) + " participants on domain " +
                std::to_string(options.bus.domain) + ", looked at for " +
                seconds_of(gathered->observed) + "\n";
        dump::write_stdout(text);
    }
    return faults == 0 ? kDone : kUnhealthy;
}

// The flags are read at once and the options kept by value, so a bad name or number is refused
// before the domain is joined.
PreparedVerb prepare_doctor(const Arguments& arguments) {
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_doctor(options, stop);
    };
}

}  // namespace

// The texts repeat values that are set elsewhere: the 7 seconds of kDefaultGathering, the 3 s of
// kKnownServices, the name in kDefaultExpected and the exit status of kUnhealthy. A change to one
// of them needs a change here.
Verb doctor_verb() {
    return {
        "doctor",
        "check the bus and this host for what keeps the services from talking",
        "[FLAGS]",
        "Joins the domain as korvan-doctor, watches it for --wait seconds (default 7, twice the\n"
        "service's period) and prints a line per finding, \"fault CHECK: what; to do: what to\n"
        "do\" (or \"note\", which is no fault), then a summary line. It checks that each\n"
        "--expect service is there and only once; that Gnss_Hardware_Service keeps its 3 s\n"
        "period; that every name messages were sent to has a subscription; that no endpoint\n"
        "of a bus topic has another type, no subscription accepts only XCDR2, and no\n"
        "subscription asks for more reliability or durability than a publication offers;\n"
        "that multicast works on this host and peers' announcements arrive by it; that the\n"
        "domain's ports lie outside the kernel's ephemeral range; and that /dev/shm has room\n"
        "when the profile asks for shared memory. It joins as a query, so services log it\n"
        "only while it subscribes. With --json, one JSON document. Exit 0 when it found no\n"
        "fault, 5 when it did.",
        "  korvan doctor\n      the bus on domain 0 and this host\n"
        "  korvan doctor --expect Gnss_Hardware_Service,Gnss_Service --json\n"
        "      both services too, for a script\n",
        with_common_flags({
            {"wait", "S", "watch the bus for S seconds (default 7)"},
            {"expect", "NAME[,NAME...]",
             "the services that must be on the bus (default Gnss_Hardware_Service)"},
            json_graph_flag(),
        }),
        false,
        prepare_doctor,
    };
}

}  // namespace cli
