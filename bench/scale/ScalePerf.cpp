// scale-perf: how the bus's cost grows with the number of participants. For each N it starts N
// `korvan listen` processes (one participant each, subscribed to both topics) and measures
//   - all_matched_ms: from starting them to a probe participant, started with them, having all N
//     subscriptions on Command matched;
//   - idle CPU over --idle-seconds, in total and per listener, and the UDP datagrams the whole
//     network namespace received meanwhile (discovery's own traffic: there is no other);
//   - resident memory, and the /dev/shm files the listeners map (segments and port queues);
//   - joiner_ms: one more process, `korvan send --wait-peers N`, from its start to its message
//     being acknowledged by all N, which needs it to discover and match all of them.
// With --discovery-server PORT it first starts a Discovery Server (`korvan discovery-server`, as
// the Discovery Server deployment runs) on 127.0.0.1:PORT and makes every participant its client
// (ROS_DISCOVERY_SERVER), instead of multicast discovery.
//
//   scale-perf --korvan PATH --domain D [--peers 1,10,25,50] [--idle-seconds 10]
//              [--settle-seconds 3] [--discovery-server PORT] [--system NAME] [--csv FILE]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <korvan/Korvan.hpp>

#include "Child.hpp"
#include "Options.hpp"
#include "ProcessStats.hpp"
#include "Report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Datagrams the network namespace's UDP has received, from /proc/net/snmp.
unsigned long long udp_datagrams_received() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp:", 0) != 0) {
            continue;
        }
        std::istringstream name_fields(names), value_fields(values);
        std::string name, value;
        while (name_fields >> name && value_fields >> value) {
            if (name == "InDatagrams") {
                return std::stoull(value);
            }
        }
    }
    return 0;
}

// The /dev/shm files a process maps.
void shm_files_of(pid_t pid, std::set<std::string>& files) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find("/dev/shm/");
        if (at != std::string::npos) {
            files.insert(line.substr(at, line.find(" (deleted)", at) - at));
        }
    }
}

struct ShmUse {
    double apparent_mib = 0;
    double allocated_mib = 0;
};

ShmUse shm_use(const std::set<std::string>& files) {
    ShmUse use;
    for (const auto& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0) {
            use.apparent_mib += info.st_size / 1048576.0;
            use.allocated_mib += info.st_blocks * 512 / 1048576.0;
        }
    }
    return use;
}

std::string peer_name(std::size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "Scale_Peer_%03zu", index);
    return name;
}

class Scale {
  public:
    explicit Scale(const bench::Options& options)
        : korvan_(options.text("korvan", "")),
          domain_(std::to_string(static_cast<int>(options.number("domain", -1)))),
          idle_(options.number("idle-seconds", 10)),
          settle_(options.number("settle-seconds", 3)),
          report_("Scale: N korvan listen processes on one domain (" +
                      options.text("system", "multicast") + ")",
                  {"system", "peers", "all_matched_ms", "joiner_ms", "idle_cpu_ms_per_s",
                   "idle_cpu_ms_per_s_per_peer", "idle_udp_datagrams_per_s", "server_cpu_ms_per_s",
                   "rss_mib", "rss_mib_per_peer", "shm_mib", "shm_allocated_mib"},
                  options.text("csv", "")),
          system_(options.text("system", "multicast")) {
        if (korvan_.empty() || options.number("domain", -1) < 1) {
            throw std::invalid_argument("--korvan PATH and --domain 1..232 are required");
        }
        const double port = options.number("discovery-server", 0);
        if (port > 0) {
            const std::string address = "127.0.0.1:" + std::to_string(static_cast<int>(port));
            server_ = std::make_unique<bench::Child>(
                korvan_,
                std::vector<std::string>{"discovery-server", "--listen", "127.0.0.1", "--port",
                                         std::to_string(static_cast<int>(port))},
                bench::Child::Output::discard);
            std::this_thread::sleep_for(1s);
            // Set after the server has started, which must not be its own client. The probe,
            // created in this process, reads it too, and the listeners inherit it.
            ::setenv("ROS_DISCOVERY_SERVER", address.c_str(), 1);
        }
    }

    void measure(std::size_t peers) {
        const auto start = Clock::now();
        std::vector<std::unique_ptr<bench::Child>> listeners;
        for (std::size_t i = 1; i <= peers; ++i) {
            listeners.push_back(std::make_unique<bench::Child>(
                korvan_,
                std::vector<std::string>{"listen", "--domain", domain_, "--as", peer_name(i)},
                bench::Child::Output::discard));
        }
        double all_matched_ms = -1;
        {
            korvan::Korvan probe(std::stoul(domain_), 0, "Scale_Probe", nullptr);
            probe.create_pub("Command");
            if (probe.wait_for_subscribers("Command", peers, 120s)) {
                all_matched_ms = milliseconds_since(start);
            }
        }
        // The probe's leaving and discovery's first announcements are over.
        std::this_thread::sleep_for(std::chrono::duration<double>(settle_));

        const auto cpu_total = [&] {
            double seconds = 0;
            for (const auto& listener : listeners) {
                seconds += bench::cpu_seconds(listener->pid());
            }
            return seconds;
        };
        const double cpu_before = cpu_total();
        const double server_before = server_ ? bench::cpu_seconds(server_->pid()) : 0;
        const auto datagrams_before = udp_datagrams_received();
        const auto idle_start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_));
        const double idle_seconds = milliseconds_since(idle_start) / 1000;
        const double cpu_ms_per_s = (cpu_total() - cpu_before) * 1000 / idle_seconds;
        const double server_ms_per_s =
            server_ ? (bench::cpu_seconds(server_->pid()) - server_before) * 1000 / idle_seconds
                    : 0;
        const double datagrams_per_s = (udp_datagrams_received() - datagrams_before) / idle_seconds;

        double rss_mib = 0;
        std::set<std::string> shm_files;
        for (const auto& listener : listeners) {
            rss_mib += bench::resident_kib(listener->pid()) / 1024.0;
            shm_files_of(listener->pid(), shm_files);
        }
        const ShmUse shm = shm_use(shm_files);

        const auto joiner_start = Clock::now();
        bench::Child joiner(
            korvan_,
            {"send", "--domain", domain_, "--from", "Scale_Joiner", "--to", peer_name(1),
             "--wait-peers", std::to_string(peers), "--timeout", "60", "01"},
            bench::Child::Output::discard);
        const auto status = joiner.wait(90s);
        const double joiner_ms = status && *status == 0 ? milliseconds_since(joiner_start) : -1;

        for (const auto& listener : listeners) {
            listener->signal(SIGTERM);
        }
        listeners.clear();
        report_.add({system_, std::to_string(peers), bench::fixed(all_matched_ms, 0),
                     bench::fixed(joiner_ms, 0), bench::fixed(cpu_ms_per_s, 2),
                     bench::fixed(cpu_ms_per_s / peers, 3), bench::fixed(datagrams_per_s, 1),
                     bench::fixed(server_ms_per_s, 2), bench::fixed(rss_mib, 1),
                     bench::fixed(rss_mib / peers, 1), bench::fixed(shm.apparent_mib, 1),
                     bench::fixed(shm.allocated_mib, 1)});
        // The listeners' leaving is over before the next size.
        std::this_thread::sleep_for(std::chrono::duration<double>(settle_));
    }

    void print() const { report_.print(); }

  private:
    std::string korvan_;
    std::string domain_;
    double idle_;
    double settle_;
    bench::Report report_;
    std::string system_;
    std::unique_ptr<bench::Child> server_;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const bench::Options options(argc, argv);
        Scale scale(options);
        for (const std::size_t peers : options.sizes("peers", "1,10,25,50")) {
            scale.measure(peers);
        }
        scale.print();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << argv[0] << ": " << error.what() << std::endl;
        return 1;
    }
}
