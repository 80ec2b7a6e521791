// hello-bus: two participants in one process, a greeter and a listener, the smallest whole use of
// Korvan's public interface. The listener subscribes to what is addressed to it; the greeter
// waits until that subscription has matched, publishes once, and waits until the listener has
// acknowledged before both leave. Run it as `hello-bus [DOMAIN]` (domain 0 by default).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

#include <korvan/Korvan.hpp>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const std::uint32_t domain = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 0;
    const auto log = [](const std::string& line) { std::clog << "bus: " << line << "\n"; };
    try {
        // Declared before the participants, which deliver into them until they leave.
        std::mutex mutex;
        std::condition_variable arrived;
        std::string greeting;

        korvan::Korvan listener(domain, 3000, "hello-listener", log);
        listener.create_sub("Hello",
                            [&](std::string source, std::string, std::string, std::string,
                                std::string, const std::vector<std::uint8_t>& data) {
                                const std::lock_guard<std::mutex> lock(mutex);
                                greeting =
                                    source + " says " + std::string(data.begin(), data.end());
                                arrived.notify_all();
                            },
                            "dest = 'hello-listener'", {});

        korvan::Korvan greeter(domain, 3000, "hello-greeter", log);
        greeter.create_pub("Hello");
        if (!greeter.wait_for_subscribers("Hello", "hello-listener", 5s)) {
            std::cerr << "hello-bus: the listener's subscription did not match within 5 s\n";
            return 1;
        }
        const std::string text = "hello, bus";
        greeter.publish("Hello", "hello-greeter", "hello-listener", "greeting", text.data(),
                        text.size(), "", "");
        if (greeter.wait_for_delivery("Hello", "hello-listener", 5s) !=
            korvan::Acknowledgement::acknowledged) {
            std::cerr << "hello-bus: the listener did not acknowledge the greeting\n";
            return 1;
        }

        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, 5s, [&] { return !greeting.empty(); })) {
            std::cerr << "hello-bus: the greeting was acknowledged but never handed over\n";
            return 1;
        }
        std::cout << greeting << "\n";
        return 0;
    } catch (const korvan::KorvanError& error) {
        std::cerr << "hello-bus: " << error.what() << "\n";
        return 1;
    }
}
