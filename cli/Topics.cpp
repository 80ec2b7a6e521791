// korvan topics and korvan info: the topics on the bus with their types, and who publishes and
// subscribes to one, with which filter, as discovery tells them.
#include <map>
#include <set>
#include <string>

#include "Dump.hpp"
#include "Graph.hpp"

namespace cli {
namespace {

struct GraphOptions {
    BusOptions bus;
    std::chrono::milliseconds gathering;
    std::string topic;  // info only
};

GraphOptions read_options(const Arguments& arguments, bool wants_topic) {
    GraphOptions options{bus_options(arguments), gathering_from(arguments), ""};
    if (wants_topic) {
        if (arguments.positionals().size() != 1) {
            throw UsageError("give one TOPIC");
        }
        options.topic = arguments.positionals()[0];
    }
    return options;
}

std::string count_text(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "dest = 'Gnss_Service'", with its parameters after it; "no filter" for none.
std::string filter_text(const korvan::BusFilter& filter) {
    if (filter.expression.empty()) {
        return "no filter";
    }
    std::string text = "filter " + dump::escape_text(filter.expression);
    for (std::size_t i = 0; i < filter.parameters.size(); ++i) {
        text += (i == 0 ? " with %" : ", %") + std::to_string(i) + " = " +
                dump::escape_text(filter.parameters[i]);
    }
    return text;
}

int run_topics(const GraphOptions& options, korvan::Cancellation& stop) {
    const auto graph = gather_graph(options.bus, "topics", options.gathering, stop);
    if (!graph) {
        return kDone;
    }
    // By topic and type: a peer of another type on a topic is a line of its own, so it shows.
    std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> topics;
    for (const korvan::BusEndpoint& endpoint : graph->endpoints) {
        auto& [publishers, subscriptions] = topics[{endpoint.topic, endpoint.type}];
        ++(endpoint.kind == korvan::BusEndpoint::Kind::publication ? publishers : subscriptions);
    }
    std::string lines;
    for (const auto& [key, counts] : topics) {
        lines += dump::escape_text(key.first) + " [" + dump::escape_text(key.second) + "] " +
                 count_text(counts.first, "publisher", "publishers") + ", " +
                 count_text(counts.second, "subscription", "subscriptions") + "\n";
    }
    dump::write_stdout(lines);
    return kDone;
}

int run_info(const GraphOptions& options, korvan::Cancellation& stop) {
    const auto graph = gather_graph(options.bus, "info", options.gathering, stop);
    if (!graph) {
        return kDone;
    }
    std::set<std::string> types;
    std::vector<const korvan::BusEndpoint*> publishers, subscriptions;
    for (const korvan::BusEndpoint& endpoint : graph->endpoints) {
        if (endpoint.topic != options.topic) {
            continue;
        }
        types.insert(endpoint.type);
        (endpoint.kind == korvan::BusEndpoint::Kind::publication ? publishers : subscriptions)
            .push_back(&endpoint);
    }
    // As "ros2 topic info" does for an unknown topic: a script can tell a typo from an idle topic.
    if (types.empty()) {
        write_stderr("korvan info: nobody publishes or subscribes to " +
                     dump::escape_text(options.topic) + " (gathered for " +
                     seconds_text(options.gathering) + ")");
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
        if (endpoint.kind == korvan::BusEndpoint::Kind::subscription) {
            line += " " + filter_text(endpoint.filter);
        }
        return line + "\n";
    };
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
    return [options = read_options(arguments, false)](korvan::Cancellation& stop) {
        return run_topics(options, stop);
    };
}

PreparedVerb prepare_info(const Arguments& arguments) {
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
        "subscriptions on the other participants. A peer that uses a topic with another type\n"
        "is a line of its own; it matches nobody of the other.",
        "  korvan topics\n      Command and Telemetry, and who uses them\n",
        with_common_flags({gathering_flag()}),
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
        "dest = 'ITS NAME'), or \"no filter\" when it takes every message. Exit 1, with a line\n"
        "on standard error, when nobody publishes or subscribes to the topic.",
        "  korvan info Command\n      the service and its peers on the command topic\n",
        with_common_flags({gathering_flag()}),
        true,
        prepare_info,
    };
}

}  // namespace cli
