// korvan topics and korvan info: the topics on the bus with their types, and who publishes and
// subscribes to one, with which filter, as discovery tells them.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "Dump.hpp"
#include "Graph.hpp"

namespace cli {
namespace {

// Two commands share one path: read the options, let gather_graph collect what discovery tells,
// then turn that graph into text or a JSON document. run_topics groups all endpoints by topic and
// type and counts each group, while run_info picks the endpoints of one topic and describes them
// one by one. Both keep pointers into the graph's endpoints instead of copies, so the graph has to
// outlive the grouping. The prepare functions parse at once and return closures that gather and
// print later.
struct GraphOptions {
    BusOptions bus;
    std::chrono::milliseconds gathering;
    bool json;
    std::string topic;  // info only
};

// wants_topic is true for info and false for topics. Only with true are the positionals looked at,
// and the topic stays empty otherwise.
GraphOptions read_options(const Arguments& arguments, bool wants_topic) {
    GraphOptions options{bus_options(arguments), gathering_from(arguments), arguments.has("json"),
                         ""};
    if (wants_topic) {
        // Both none and several are refused, so the indexing below always finds its element.
        if (arguments.positionals().size() != 1) {
            throw UsageError("give one TOPIC");
        }
        options.topic = arguments.positionals()[0];
    }
    return options;
}

// Only exactly 1 takes the singular: 0 gives "0 publishers", 1 gives "1 publisher".
std::string count_text(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "dest = 'Gnss_Service'", with its parameters after it; "no filter" for none.
std::string filter_text(const korvan::BusFilter& filter) {
    // The parameters are looked at only when there is an expression; with an empty one they are
    // not shown.
    if (filter.expression.empty()) {
        return "no filter";
    }
    std::string text = "filter " + dump::escape_text(filter.expression);
    for (std::size_t i = 0; i < filter.parameters.size(); ++i) {
        // The number is the parameter's index, counted from 0 as the expression's placeholders
        // are. Parameters A and B after an expression add " with %0 = A, %1 = B".
        text += (i == 0 ? " with %" : ", %") + std::to_string(i) + " = " +
                dump::escape_text(filter.parameters[i]);
    }
    return text;
}

int run_topics(const GraphOptions& options, korvan::Cancellation& stop) {
    const auto graph = gather_graph(options.bus, "topics", options.gathering, stop);
    // Without a graph there is nothing to report, so the command ends as done and prints nothing,
    // not even an empty JSON document.
    if (!graph) {
        return kDone;
    }
    // By topic and type: a peer of another type on a topic is a line of its own, so it shows.
    std::map<std::pair<std::string, std::string>, std::vector<const korvan::BusEndpoint*>> topics;
    for (const korvan::BusEndpoint& endpoint : graph->endpoints) {
        // The first endpoint of a pair creates its empty vector. The stored pointer stays valid
        // because graph is const and lives until the function returns. A topic T with types A, B
        // and A again becomes two entries, one of them holding two endpoints.
        topics[{endpoint.topic, endpoint.type}].push_back(&endpoint);
    }
    std::string lines;
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    // The map iterates by topic and then by type, so the order of the output does not depend on
    // the order in which endpoints were discovered.
    for (const auto& [key, endpoints] : topics) {
        // count_if returns a signed count; the cast makes the subtraction below unsigned on both
        // sides.
        const auto publishers = static_cast<std::size_t>(
            std::count_if(endpoints.begin(), endpoints.end(), [](const auto* endpoint) {
                return endpoint->kind == korvan::BusEndpoint::Kind::publication;
            }));
        // Whatever is not a publication counts as a subscription. With 5 endpoints of which 2 are
        // publications this gives 3, and it cannot wrap because publishers is at most the size.
        const std::size_t subscriptions = endpoints.size() - publishers;
        lines += name_column(key.first) + " [" + name_column(key.second) + "] " +
                 count_text(publishers, "publisher", "publishers") + ", " +
                 count_text(subscriptions, "subscription", "subscriptions") + "\n";
        // The text and the JSON are both built in the same pass, and the choice between them is
        // made once after the loop.
        nlohmann::ordered_json listed_endpoints = nlohmann::ordered_json::array();
        for (const korvan::BusEndpoint* endpoint : endpoints) {
            listed_endpoints.push_back(endpoint_json(*graph, *endpoint));
        }
        listed.push_back({{"name", dump::escape_text(key.first)},
                          {"type", dump::escape_text(key.second)},
                          {"publishers", publishers},
                          {"subscriptions", subscriptions},
                          {"endpoints", listed_endpoints}});
    }
    if (options.json) {
        write_json({{"domain", options.bus.domain},
                    {"whole_domain", graph->whole_domain},
                    {"topics", listed}});
    } else {
        dump::write_stdout(lines);
    }
    // An empty graph is no failure here: the text is then empty, or the JSON list has no elements.
    // run_info differs, as it fails when its topic has no endpoint.
    return kDone;
}

int run_info(const GraphOptions& options, korvan::Cancellation& stop) {
    const auto graph = gather_graph(options.bus, "info", options.gathering, stop);
    if (!graph) {
        return kDone;
    }
    // A set keeps each type once and in sorted order, however many endpoints use it. Its size also
    // decides whether the endpoint lines need to name their type.
    std::set<std::string> types;
    std::vector<const korvan::BusEndpoint*> publishers, subscriptions;
    for (const korvan::BusEndpoint& endpoint : graph->endpoints) {
        // The raw names are compared, exactly and with case; escaping is applied only to what is
        // printed.
        if (endpoint.topic != options.topic) {
            continue;
        }
        // Every matching endpoint adds its type, so types is empty exactly when both lists are.
        types.insert(endpoint.type);
        (endpoint.kind == korvan::BusEndpoint::Kind::publication ? publishers : subscriptions)
            .push_back(&endpoint);
    }
    // As "ros2 topic info" does for an unknown topic: a script can tell a typo from an idle topic.
    if (types.empty()) {
        write_stderr("korvan info: nobody publishes or subscribes to " +
                     dump::escape_text(options.topic) + " (gathered for " +
                     seconds_text(options.gathering) + ")");
        // This return comes before the choice of format, so with --json standard output stays
        // empty too and only the exit code and the line on standard error tell the result.
        return kTimedOut;
    }
    std::string type_list;
    for (const std::string& type : types) {
        type_list += (type_list.empty() ? "" : ", ") + dump::escape_text(type);
    }
    std::string text = "Topic: " + dump::escape_text(options.topic) + "\n";
    text += "Type: " + type_list + "\n";
    // With more than one type on the topic, each endpoint says which it is.
    const auto line_of = [&](const korvan::BusEndpoint& endpoint) {
        std::string line = "  " + participant_text(*graph, endpoint.participant_guid);
        if (types.size() > 1) {
            line += " [" + dump::escape_text(endpoint.type) + "]";
        }
        line += " " + qos_text(endpoint);
        // The filter and the reading check belong to subscriptions alone; a publisher's line ends
        // after its QoS.
        if (endpoint.kind == korvan::BusEndpoint::Kind::subscription) {
            line += ", " + filter_text(endpoint.filter);
            if (!endpoint.reads_this_bus) {
                line += " (cannot read this bus's XCDR1: gets nothing)";
            }
        }
        return line + "\n";
    };
    if (options.json) {
        nlohmann::ordered_json listed_types = nlohmann::ordered_json::array();
        for (const std::string& type : types) {
            listed_types.push_back(dump::escape_text(type));
        }
        // Serves both lists, so publishers and subscriptions have the same shape in JSON. An empty
        // list stays an array and does not become null.
        const auto listed = [&](const std::vector<const korvan::BusEndpoint*>& endpoints) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const korvan::BusEndpoint* endpoint : endpoints) {
                list.push_back(endpoint_json(*graph, *endpoint));
            }
            return list;
        };
        write_json({{"topic", dump::escape_text(options.topic)},
                    {"types", listed_types},
                    {"publishers", listed(publishers)},
                    {"subscriptions", listed(subscriptions)}});
        return kDone;
    }
    // The heading is printed even for a count of 0, so a topic with subscriptions only still shows
    // "Publishers: 0".
    text += "Publishers: " + std::to_string(publishers.size()) + "\n";
    for (const korvan::BusEndpoint* endpoint : publishers) {
        text += line_of(*endpoint);
    }
    text += "Subscriptions: " + std::to_string(subscriptions.size()) + "\n";
    for (const korvan::BusEndpoint* endpoint : subscriptions) {
        text += line_of(*endpoint);
    }
    dump::write_stdout(text);
    return kDone;
}

PreparedVerb prepare_topics(const Arguments& arguments) {
    // Parsing happens here, before the closure exists, and the closure keeps its own copy of the
    // options. The false makes read_options leave positionals alone.
    return [options = read_options(arguments, false)](korvan::Cancellation& stop) {
        return run_topics(options, stop);
    };
}

PreparedVerb prepare_info(const Arguments& arguments) {
    // With true, a missing or surplus TOPIC throws while the command is being prepared, before
    // gather_graph is called.
    return [options = read_options(arguments, true)](korvan::Cancellation& stop) {
        return run_info(options, stop);
    };
}

}  // namespace

Verb topics_verb() {
    return {
        "topics",
        "list the topics on the bus, with their types and how many use each",
        "[FLAGS]",
        "Joins the domain as korvan-topics, gathers what discovery tells for --wait seconds and\n"
        "prints a line per topic and type: the topic, [its type], and its publishers and\n"
        "subscriptions on the other participants (a space in a name as \\x20, so each stays one\n"
        "column). A peer that uses a topic with another type is a line of its own; it matches\n"
        "nobody of the other. With --json, one JSON document with each topic's endpoints as\n"
        "info --json gives them.",
        "  korvan topics\n      Command and Telemetry, and who uses them\n",
        with_common_flags({gathering_flag(), json_graph_flag()}),
        false,
        prepare_topics,
    };
}

Verb info_verb() {
    return {
        "info",
        "show who publishes and subscribes to a topic, and with which filter",
        "TOPIC [FLAGS]",
        "Joins the domain as korvan-info, gathers what discovery tells for --wait seconds and\n"
        "prints the topic's type, then each publisher and subscription by participant name and\n"
        "GUID prefix; a subscription also with the content filter it announced (a service's is\n"
        "dest = 'ITS NAME'), or \"no filter\" when it takes every message. Each shows the QoS it\n"
        "announced: reliability, durability and the data representations it writes or accepts\n"
        "(a subscription that cannot read this bus's XCDR1 says it gets nothing); discovery\n"
        "does not announce the history. With --json, one JSON document with the same per\n"
        "endpoint, \"history\" null. Exit 1, with a line on standard error, when nobody\n"
        "publishes or subscribes to the topic.",
        "  korvan info Command\n      the service and its peers on the command topic\n",
        with_common_flags({gathering_flag(), json_graph_flag()}),
        true,
        prepare_info,
    };
}

}  // namespace cli
