// korvan-perf: the bus benchmarks (see Exchanges.hpp) through the Korvan layer, as a service
// uses it: publish with the caller's texts, filtered delivery to a handler.
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <korvan/Korvan.hpp>

#include "Exchanges.hpp"

namespace {

class KorvanPeer : public bench::Peer {
  public:
    KorvanPeer(const bench::PeerSettings& settings, bench::Receiver receiver)
        : name_(settings.name),
          topic_(settings.topic),
          bus_(settings.domain, 0, name_, relay_faults) {
        if (settings.partitions) {
            throw std::invalid_argument("Korvan sends no traffic in partitions");
        }
        bus_.create_pub(topic_);
        bus_.create_sub(
            topic_,
            [receive = std::move(receiver)](std::string source, std::string, std::string type,
                                            std::string, std::string,
                                            const std::vector<std::uint8_t>& data) {
                receive({source, type, data.data(), data.size()});
            },
            settings.filter, settings.params, handler_promise());
    }

    void send(const std::string& dest, const std::string& type, const std::uint8_t* data,
              std::size_t size) override {
        bus_.publish(topic_, name_, dest, type, data, size, "", "");
    }

    bool wait_for_partner(std::chrono::milliseconds timeout) override {
        return bus_.wait_for_subscribers(topic_, 1, timeout);
    }

  private:
    // KORVAN_PERF_NEVER_BLOCKS=1 runs the handlers on the receiving thread while the delivery
    // thread is idle; their sends are then made on the delivery thread, as the bus makes them.
    static korvan::HandlerPromise handler_promise() {
        const char* setting = std::getenv("KORVAN_PERF_NEVER_BLOCKS");
        return setting != nullptr && std::string(setting) == "1"
                   ? korvan::HandlerPromise::never_blocks
                   : korvan::HandlerPromise::none;
    }

    // Korvan's progress lines would drown the tables; its failures also come back as exceptions.
    static void relay_faults(const std::string& line) {
        if (line.rfind("Fast DDS error", 0) == 0) {
            std::cerr << line << std::endl;
        }
    }

    const std::string name_;
    const std::string topic_;
    korvan::Korvan bus_;
};

}  // namespace

int main(int argc, char** argv) {
    return bench::run_bus_benchmark(
        argc, argv, "korvan", [](const bench::PeerSettings& settings, bench::Receiver receiver) {
            return std::make_unique<KorvanPeer>(settings, std::move(receiver));
        });
}
