// Which writer of one topic carries the messages to each destination. A message to X goes
// through the topic's writer in the default partition, which every subscription is in, until
// every subscription of X that the writer reaches proves to be X's own in partition `to/X`
// (Discovery::proves_partition_of) and has matched a writer made for X in that partition; from
// then on through that one, so that no other subscriber receives it. A third-party subscription
// addressed as X, in no partition, keeps the default writer in use for X.
//
// Order holds across a change of writer: the writer left behind must first have every message
// it wrote acknowledged by X's subscriptions, waited for up to kSwitchPatience, or the change
// is tried again a second later. Nothing is written twice: each message goes through one writer.
// A topic has at most kMaxRoutes writers of its own per destination; messages to destinations
// past those go through the default writer, as all did before.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Discovery.hpp"
#include "Writer.hpp"

namespace korvan {

constexpr std::size_t kMaxRoutes = 64;
constexpr std::chrono::milliseconds kSwitchPatience{250};

class Routes {
  public:
    // Makes the writer in `dest`'s partition; null when it cannot. Without one, every message
    // goes through `shared`.
    using MakeWriter = std::function<std::unique_ptr<Writer>(const std::string& dest)>;

    Routes(Writer& shared, const Discovery& discovery, MakeWriter make);

    // The writer for the next message to `dest`, told that it carries one; at a change of writer
    // it may wait for acknowledgements, running `before_attempt` between looks.
    Writer& for_message_to(const std::string& dest, const std::function<void()>& before_attempt);

    // The writers that have carried messages to `dest`.
    std::vector<Writer*> carried_to(const std::string& dest);

    // Every writer of the topic, the default one first.
    std::vector<Writer*> all();

  private:
    struct Route {
        std::unique_ptr<Writer> writer;
        bool direct = false;
        // Messages to dest may have gone through the default writer before the route existed.
        bool through_shared = true;
        bool through_direct = false;
        std::chrono::steady_clock::time_point next_try{};
    };

    // Whether every subscription of `dest` the default writer reaches is dest's own in its
    // partition, and, given `direct`, matched by that writer too.
    bool proven(const std::string& dest, const Writer* direct) const;
    // Whether `from` has everything it wrote acknowledged by dest's subscriptions, by the patience.
    bool drained(Writer& from, const std::string& dest,
                 const std::function<void()>& before_attempt) const;
    Writer& carrying(Route& route);

    Writer& shared_;
    const Discovery& discovery_;
    const MakeWriter make_;
    // Held through a change of writer, so that no message to dest passes the messages before it.
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
};

}  // namespace korvan
