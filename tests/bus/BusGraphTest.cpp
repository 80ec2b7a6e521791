// What a participant learns of the others through discovery, and sends that wait for, and
// account for, one addressee among other subscribers of the topic.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <korvan/BusGraph.hpp>
#include <korvan/Korvan.hpp>

#include "BusPeer.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BusPeer;
using test_support::TestDomain;

// Puts participants of one process on a test domain and checks what discovery tells them about one
// another. The filter table comes first and needs no bus; it fixes how a filter is read as meant
// for a destination, the same question the addressee tests later ask of real subscriptions. The
// bus tests make their participants, then publishers and subscriptions, wait until discovery has
// matched them, and publish or look at the graph after that. Discovery and delivery run on other
// threads, so results are awaited with a timeout, and what a handler collects is guarded by a
// mutex.
struct AddressingCase {
    const char* expression;
    // Values for `%0`, `%1` and so on, carrying their own SQL quotes, as in `'Gnss_Service'`.
    std::vector<std::string> parameters;
    // The reading for the destination `Gnss_Service`, the one name the test asks about.
    korvan::Addressing expected;
};

// The rows mark the borders of what is recognised. A lone equality on `dest`, spaced or not,
// literal or by parameter, is compared whole and with case, so `Gnss_Service_2` and `gnss_service`
// are elsewhere. OR, LIKE, another field, or an index past the parameters (`%2` with one given)
// reads as other, neither to the destination nor elsewhere.
TEST(BusAddressing, ReadsWhichDestinationAFilterPasses) {
    const std::vector<AddressingCase> cases = {
        {"", {}, korvan::Addressing::everything},
        {"dest = 'Gnss_Service'", {}, korvan::Addressing::to_dest},
        {"dest='Gnss_Service'", {}, korvan::Addressing::to_dest},
        {"dest = 'Gnss_Service_2'", {}, korvan::Addressing::elsewhere},
        {"dest = 'gnss_service'", {}, korvan::Addressing::elsewhere},
        {"dest = ''", {}, korvan::Addressing::elsewhere},
        {"source = 'Gnss_Service'", {}, korvan::Addressing::other},
        {"dest = %0", {"'Gnss_Service'"}, korvan::Addressing::to_dest},
        {"dest = %1", {"'x'", "'Gnss_Service'"}, korvan::Addressing::to_dest},
        {"dest = %0", {"'x'"}, korvan::Addressing::elsewhere},
        {"dest = %2", {"'Gnss_Service'"}, korvan::Addressing::other},
        {"dest = 'Gnss_Service' OR dest = 'x'", {}, korvan::Addressing::other},
        {"dest LIKE 'Gnss%'", {}, korvan::Addressing::other},
    };
    for (const auto& c : cases) {
        // With `dest = %1` and the parameters `'x'`, `'Gnss_Service'`, index 1 picks the second,
        // hence to_dest.
        EXPECT_EQ(korvan::addressing({"DDSSQL", c.expression, c.parameters}, "Gnss_Service"),
                  c.expected)
            << c.expression;
    }
}

// The result points into `graph`, so the graph must outlive it and stay unchanged. Of several
// participants with one name the first is returned; null means there is none.
const korvan::BusParticipant* participant_named(const korvan::BusGraph& graph,
                                                const std::string& name) {
    for (const auto& participant : graph.participants) {
        if (participant.name == name) return &participant;
    }
    return nullptr;
}

// Copies the endpoints whose participant guid matches, since the graph keeps them in one flat list
// for the participants together.
std::vector<korvan::BusEndpoint> endpoints_of(const korvan::BusGraph& graph,
                                              const korvan::BusParticipant& participant) {
    std::vector<korvan::BusEndpoint> found;
    for (const auto& endpoint : graph.endpoints) {
        if (endpoint.participant_guid == participant.guid) found.push_back(endpoint);
    }
    // Discovery promises no order, so the copies are sorted by topic and then by filter text to be
    // compared by index. `dest = %0 OR ...` comes before `dest = 'peer'` because `%` sorts before
    // the quote.
    std::sort(
        found.begin(), found.end(), [](const korvan::BusEndpoint& a, const korvan::BusEndpoint& b) {
            return std::tie(a.topic, a.filter.expression) < std::tie(b.topic, b.filter.expression);
        });
    return found;
}

// Polls the graph until `done` holds of it; the last graph seen otherwise.
korvan::BusGraph graph_when(korvan::Korvan& bus,
                            const std::function<bool(const korvan::BusGraph&)>& done,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The graph is taken before the clock is read, so even a timeout of zero gives one look. A
    // return on timeout looks like one on success, so the caller has to test the graph again.
    for (;;) {
        korvan::BusGraph graph = bus.graph();
        if (done(graph) || std::chrono::steady_clock::now() >= deadline) return graph;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(BusGraphSnapshot, ShowsEachPeerItsEndpointsAndTheirFiltersUntilItGoes) {
    TestDomain domain;
    BusPeer watcher(domain.id(), "watcher");
    watcher.bus().create_pub("Command");
    // Optional, so that the peer can be made to leave the domain in the middle of the test.
    std::optional<BusPeer> peer;
    peer.emplace(domain.id(), "peer");
    peer->bus().create_pub("Telemetry");
    peer->subscribe("Command", "dest = 'peer'");
    peer->subscribe("Telemetry", "");
    // Nothing is published here, so the handler just has to accept the call; what counts is that
    // the subscription is announced.
    peer->bus().create_sub("Command", [](auto&&...) {}, "dest = %0 OR source = %1", {"'a'", "'b'"});

    const auto has_peer_endpoints = [](const korvan::BusGraph& graph) {
        const korvan::BusParticipant* p = participant_named(graph, "peer");
        // One publisher and three subscriptions. A participant can be known before its endpoints
        // are, so the name alone would be too early a sign.
        return p != nullptr && endpoints_of(graph, *p).size() == 4;
    };
    korvan::BusGraph graph = graph_when(watcher.bus(), has_peer_endpoints, 10s);
    ASSERT_TRUE(has_peer_endpoints(graph));
    EXPECT_EQ(participant_named(graph, "watcher"), nullptr) << "its own participant is listed";
    EXPECT_TRUE(graph.whole_domain);

    const korvan::BusParticipant& p = *participant_named(graph, "peer");

    using Kind = korvan::BusEndpoint::Kind;
    const auto endpoints = endpoints_of(graph, p);
    struct Expected {
        Kind kind;
        const char* topic;
        const char* filter_class;
        const char* expression;
        std::vector<std::string> parameters;
    };
    // In the order endpoints_of sorts them. A lone equality on `dest` is announced under Korvan's
    // own filter class, the compound expression under DDSSQL with its parameters, and an empty
    // filter with no class.
    const std::vector<Expected> expected = {
        {Kind::subscription, "Command", "DDSSQL", "dest = %0 OR source = %1", {"'a'", "'b'"}},
        {Kind::subscription, "Command", "KORVAN_FIELD_EQUALS", "dest = 'peer'", {}},
        {Kind::publication, "Telemetry", "", "", {}},
        {Kind::subscription, "Telemetry", "", "", {}},
    };
    // Stops the test here on a mismatch, as the loop indexes `endpoints` by the size of
    // `expected`.
    ASSERT_EQ(endpoints.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(endpoints[i].kind, expected[i].kind);
        EXPECT_EQ(endpoints[i].topic, expected[i].topic);
        EXPECT_EQ(endpoints[i].type, "korvan::BusMessage");
        EXPECT_EQ(endpoints[i].filter.class_name, expected[i].filter_class);
        EXPECT_EQ(endpoints[i].filter.expression, expected[i].expression);
        EXPECT_EQ(endpoints[i].filter.parameters, expected[i].parameters);
        // In DDS an endpoint shares its participant's guid prefix but has an entity id of its own,
        // so equal guids would mean the participant's had been filled in.
        EXPECT_NE(endpoints[i].guid, p.guid);
    }

    peer.reset();
    // The watcher still has its own publisher on Command at this point, so an empty endpoint list
    // also shows that its own endpoints are left out.
    const auto peer_gone = [](const korvan::BusGraph& g) {
        return participant_named(g, "peer") == nullptr && g.endpoints.empty();
    };
    EXPECT_TRUE(peer_gone(graph_when(watcher.bus(), peer_gone, 10s)));
}

// A Discovery Server's client hears only of those it shares a topic with; an observer joins as a
// super client. No server need run for the participant to know which it is.
// A traced handler's origin names the writer as discovery lists it, numbers its messages in
// order and stamps them with the writer's clock.
TEST(BusMessageOrigin, NamesTheWriterAsTheGraphDoesWithItsSequenceAndClock) {
    TestDomain domain;
    BusPeer writer(domain.id(), "writer");
    BusPeer reader(domain.id(), "reader");
    std::mutex mutex;
    std::vector<korvan::MessageOrigin> origins;
    reader.bus().create_traced_sub(
        "Command",
        [&](std::string, std::string, std::string, std::string, std::string,
            const std::vector<std::uint8_t>&, const korvan::MessageOrigin& origin) {
            // The handler runs on the reader's delivery thread while the test thread polls the
            // size.
            std::lock_guard<std::mutex> lock(mutex);
            origins.push_back(origin);
        },
        "", {});
    writer.bus().create_pub("Command");
    // The checks expect the sequence numbers 1 to 3, so the reader must be matched before the
    // first publish.
    ASSERT_TRUE(writer.bus().wait_for_subscribers("Command", 1, 10s));
    // The two clock readings enclose the three publishes, and each origin's time must fall between
    // them.
    const auto before = std::chrono::system_clock::now();
    for (int i = 0; i < 3; ++i) {
        writer.bus().publish("Command", "writer", "reader", "t", "x", 1, "", "");
    }
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(writer.bus().wait_for_delivery("Command", 10s));

    // The writer's is the one publication in this domain, so the first found is the right one; an
    // empty string means discovery has not listed it yet.
    const auto publication = [](const korvan::BusGraph& graph) {
        for (const auto& endpoint : graph.endpoints) {
            if (endpoint.kind == korvan::BusEndpoint::Kind::publication) return endpoint.guid;
        }
        return std::string();
    };
    const std::string guid = publication(graph_when(
        reader.bus(), [&](const auto& g) { return !publication(g).empty(); }, 10s));
    ASSERT_FALSE(guid.empty());
    // An acknowledgement says that the reader has the message, not that the handler has run, so
    // the handler gets up to 5 s more (500 rounds of 10 ms).
    for (int waited = 0; waited < 500; ++waited) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (origins.size() >= 3) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(origins.size(), 3u);
    for (std::size_t i = 0; i < origins.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(korvan::writer_text(origins[i]), guid);
        // Sequence numbers start at 1, so the origin at index 0 carries 1.
        EXPECT_EQ(origins[i].sequence, i + 1);
        // Fast DDS keeps the source timestamp to about a quarter of a nanosecond.
        EXPECT_GE(origins[i].written, before - 1us);
        EXPECT_LE(origins[i].written, after + 1us);
    }
}

TEST(BusGraphView, SaysWhetherItShowsTheWholeDomain) {
    TestDomain domain;
    const struct {
        // Null stands for a run with the variable unset.
        const char* server;
        korvan::BusView view;
        bool whole;
    } cases[] = {
        {nullptr, korvan::BusView::own_topics, true},
        {nullptr, korvan::BusView::whole_domain, true},
        {"127.0.0.1:11811", korvan::BusView::own_topics, false},
        {"127.0.0.1:11811", korvan::BusView::whole_domain, true},
    };
    for (const auto& c : cases) {
        // Done before the bus is made, because the participant takes its discovery settings when
        // it is created. Clearing the variable also keeps a value inherited from the environment
        // out of the rows without a server.
        if (c.server != nullptr) {
            ::setenv("ROS_DISCOVERY_SERVER", c.server, 1);
        } else {
            ::unsetenv("ROS_DISCOVERY_SERVER");
        }
        korvan::Korvan bus(domain.id(), 3000, "viewer", {}, c.view);
        EXPECT_EQ(bus.graph().whole_domain, c.whole)
            << (c.server ? c.server : "no server") << ", view " << static_cast<int>(c.view);
    }
    ::unsetenv("ROS_DISCOVERY_SERVER");
}

class AddresseeTest : public ::testing::Test {
  protected:
    // Declared first because the participants below take their id from it, and members are
    // initialised in the order of declaration.
    TestDomain domain;
    BusPeer sender{domain.id(), "sender"};
    // Takes every message, as korvan spy or a third-party peer does.
    BusPeer bystander{domain.id(), "bystander"};

    // Leaves one matched subscriber behind, so counts in the tests start from one, not from zero.
    void SetUp() override {
        bystander.subscribe("Command", "");
        sender.bus().create_pub("Command");
        ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));
    }

    void send(const std::string& dest) {
        const std::uint8_t byte = 1;
        sender.bus().publish("Command", "sender", dest, "command", &byte, 1, "", "");
    }
};

TEST_F(AddresseeTest, WaitingForTheAddresseeIsNotMetByAnotherSubscriber) {
    BusPeer other(domain.id(), "other");
    other.subscribe("Command", "dest = 'other'");
    // Two are the bystander and `other`. With both matched, the refusal that follows cannot be put
    // down to slow discovery.
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 2, 10s));
    // Expected to run its full time, hence the short timeout. `other` filters for another name,
    // and the bystander takes everything but is not named `addressee`.
    EXPECT_FALSE(sender.bus().wait_for_subscribers("Command", "addressee", 300ms));

    BusPeer addressee(domain.id(), "addressee");
    addressee.subscribe("Command", "dest = 'addressee'");
    EXPECT_TRUE(sender.bus().wait_for_subscribers("Command", "addressee", 10s));
    // A participant named for the destination that takes everything is the addressee too.
    EXPECT_TRUE(sender.bus().wait_for_subscribers("Command", "bystander", 10s));
}

TEST_F(AddresseeTest, DeliveryCountsOnlyAnAddresseeMatchedBeforeTheFirstMessage) {
    BusPeer addressee(domain.id(), "addressee");
    addressee.subscribe("Command", "dest = 'addressee'");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", "addressee", 10s));
    send("addressee");
    send("addressee");
    EXPECT_EQ(sender.bus().wait_for_delivery("Command", "addressee", 10s),
              korvan::Acknowledgement::acknowledged);
    EXPECT_TRUE(addressee.wait_for_messages(2, 10s));
    // The bystander received both messages, yet it does not stand in for `nobody`; the result says
    // that there was no one to wait for rather than that time ran out.
    EXPECT_EQ(sender.bus().wait_for_delivery("Command", "nobody", 10s),
              korvan::Acknowledgement::no_addressee);

    // One that came after the first message never had it.
    BusPeer late(domain.id(), "late");
    late.subscribe("Command", "dest = 'late'");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", "late", 10s));
    send("late");
    // `late` is matched by now, but the publisher's first message went out before it joined, so
    // its acknowledgement is not counted.
    EXPECT_EQ(sender.bus().wait_for_delivery("Command", "late", 10s),
              korvan::Acknowledgement::no_addressee);
}

TEST(BusFirstMessage, WaitsForItsAddresseeToMatchThenGoesToNobodyAfterTheLease) {
    TestDomain domain;
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command", korvan::FirstMessage::waits_for_addressee);
    // The addressee joins after the publisher's own settling time has passed, as one across a
    // slow link or behind a Discovery Server is found late.
    auto joining = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(600ms);
        // Held by pointer so that it can be handed to the test thread and stay on the bus after
        // this task ends.
        auto addressee = std::make_unique<BusPeer>(domain.id(), "addressee");
        addressee->subscribe("Command", "dest = 'addressee'");
        return addressee;
    });
    const std::uint8_t byte = 7;
    // Starts while the addressee is still sleeping, so the call has to hold the message until the
    // match.
    sender.bus().publish("Command", "sender", "addressee", "command", &byte, 1, "", "");
    const auto addressee = joining.get();
    ASSERT_TRUE(addressee->wait_for_messages(1, 10s)) << "the first message was lost";
    EXPECT_EQ(addressee->messages()[0].data, std::vector<std::uint8_t>{7});

    // Nobody of that name: the first message waits out the lease and goes to whoever is there.
    auto absent = std::async(std::launch::async, [&] {
        // Published from a task so that the test can put a limit on the wait. The future is
        // destroyed before `sender` and joins the task, so the participant outlives the call.
        sender.bus().publish("Command", "sender", "absent", "command", &byte, 1, "", "");
    });
    EXPECT_EQ(absent.wait_for(10s), std::future_status::ready);
}

}  // namespace
