// service-perf: what the GNSS hardware service costs its machine. It starts the service (on bus
// domain 0, so the caller holds that domain's lock) with one peer, Gnss_Service, on the bus, and
// measures
//   - the start-up time, from starting the process to its first command reaching the peer;
//   - resident memory and CPU time over an idle period;
//   - CPU time while another peer floods messages addressed to another service, which the
//     writers' filtering should keep away from this one;
//   - with --count-bytes 1, the UDP bytes that reach the service's own ports in both periods
//     (run it with a UDP-only transport profile, or shared memory carries the data unseen).
//
//   service-perf --service PATH --korvan-perf PATH [--idle-seconds 60] [--flood-seconds 10]
//                [--rate 50000] [--count-bytes 0|1] [--csv FILE]
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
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

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The local UDP ports of the process's sockets, found through the socket inodes of its files.
std::set<unsigned> udp_ports_of(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            char target[256];
            const ssize_t n =
                ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (link.rfind("socket:[", 0) == 0) {
                inodes.insert(link.substr(8, link.size() - 9));
            }
        }
        ::closedir(dir);
    }
    std::set<unsigned> ports;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (inodes.count(inode) > 0) {
            ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// Counts the UDP bytes sent to the given ports on the loopback while it lives. tcpdump writes
// the headers to a file as they come, so none is lost to a reader that falls behind.
class LoopbackCount {
  public:
    explicit LoopbackCount(const std::set<unsigned>& ports)
        : capture_file_("/tmp/service-perf-" + std::to_string(::getpid()) + ".pcap") {
        std::string filter = "udp and (";
        for (const unsigned port : ports) {
            filter += (filter.back() == '(' ? "" : " or ") + std::string("dst port ") +
                      std::to_string(port);
        }
        filter += ")";
        tcpdump_ = std::make_unique<bench::Child>(
            "/usr/bin/tcpdump",
            std::vector<std::string>{"-i", "lo", "-nn", "-s", "64", "-w", capture_file_, filter},
            bench::Child::Output::discard, std::vector<std::string>{}, true);
        // tcpdump needs a moment to attach before it sees anything.
        std::this_thread::sleep_for(1s);
    }

    ~LoopbackCount() { std::remove(capture_file_.c_str()); }

    // Stops the count; payload bytes of the UDP datagrams and their number.
    std::pair<unsigned long long, unsigned long long> finish() {
        tcpdump_->signal(SIGINT);
        tcpdump_->wait(5s);
        bench::Child reader("/usr/bin/tcpdump", {"-r", capture_file_, "-nn", "-q"},
                            bench::Child::Output::capture, {}, true);
        const std::string text = reader.read_all();
        reader.wait(5s);
        unsigned long long bytes = 0, packets = 0;
        const std::string marker = "length ";
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
            at += marker.size();
            bytes += std::stoull(text.substr(at, 12));
            ++packets;
        }
        return {bytes, packets};
    }

  private:
    const std::string capture_file_;
    std::unique_ptr<bench::Child> tcpdump_;
};

// The peer the service sends its command to; notes when the first one arrives.
class GnssServicePeer {
  public:
    GnssServicePeer() : bus_(0, 3000, "Gnss_Service", [](const std::string&) {}) {
        bus_.create_sub("Command",
                        [this](std::string, std::string, std::string, std::string, std::string,
                               const std::vector<std::uint8_t>&) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            if (!first_) {
                                first_ = Clock::now();
                                arrived_.notify_all();
                            }
                        },
                        "dest = 'Gnss_Service'", {});
    }

    std::optional<Clock::time_point> wait_for_first_command(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, timeout, [this] { return first_.has_value(); });
        return first_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<Clock::time_point> first_;
    korvan::Korvan bus_;
};

struct Period {
    double seconds = 0;
    double cpu_seconds = 0;
    long max_rss_kib = 0;
    std::optional<std::pair<unsigned long long, unsigned long long>> udp;
};

// Watches the service for `length`, sampling its memory every second.
Period watch(pid_t service, std::chrono::duration<double> length, bool count_bytes) {
    std::unique_ptr<LoopbackCount> count;
    if (count_bytes) {
        count = std::make_unique<LoopbackCount>(udp_ports_of(service));
    }
    Period period;
    const auto start = Clock::now();
    const double cpu_before = bench::cpu_seconds(service);
    for (auto now = start; now - start < length; now = Clock::now()) {
        period.max_rss_kib = std::max(period.max_rss_kib, bench::resident_kib(service));
        std::this_thread::sleep_for(std::min<Clock::duration>(
            1s, std::chrono::duration_cast<Clock::duration>(start + length - now)));
    }
    period.cpu_seconds = bench::cpu_seconds(service) - cpu_before;
    period.seconds = seconds_between(start, Clock::now());
    period.max_rss_kib = std::max(period.max_rss_kib, bench::resident_kib(service));
    if (count) {
        period.udp = count->finish();
    }
    return period;
}

void add_period(bench::Report& report, const std::string& name, const Period& period) {
    report.add({name + "_cpu_ms_per_s", bench::fixed(1000 * period.cpu_seconds / period.seconds, 2),
                "ms/s"});
    report.add({name + "_max_rss", std::to_string(period.max_rss_kib), "KiB"});
    if (period.udp) {
        report.add({name + "_udp_bytes_per_s", bench::fixed(period.udp->first / period.seconds, 0),
                    "B/s"});
        report.add({name + "_udp_packets_per_s",
                    bench::fixed(period.udp->second / period.seconds, 1), "1/s"});
    }
}

int run(const bench::Options& options) {
    const std::string service_path = options.text("service", "");
    const std::string perf_path = options.text("korvan-perf", "");
    const double idle_seconds = options.number("idle-seconds", 60);
    const double flood_seconds = options.number("flood-seconds", 10);
    const std::string rate = options.text("rate", "50000");
    const bool count_bytes = options.number("count-bytes", 0) != 0;
    bench::Report report("GNSS hardware service footprint (domain 0)", {"metric", "value", "unit"},
                         options.text("csv", ""));

    GnssServicePeer peer;
    const auto started = Clock::now();
    bench::Child service(service_path, {}, bench::Child::Output::discard);
    const auto first = peer.wait_for_first_command(20s);
    if (!first) {
        throw std::runtime_error("the service's first command did not arrive");
    }
    report.add({"startup_to_first_command",
                bench::fixed(1000 * seconds_between(started, *first), 1), "ms"});

    add_period(report, "idle",
               watch(service.pid(), std::chrono::duration<double>(idle_seconds), count_bytes));

    // On the service's own command topic, so its subscription matches every flooded message.
    bench::Child other(perf_path, {"partner", "--domain", "0", "--name", "Other_Service", "--topic",
                                   "Command", "--seconds", "300"});
    bench::Child flood(perf_path,
                       {"flood", "--domain", "0", "--topic", "Command", "--dest", "Other_Service",
                        "--rate", rate, "--seconds", bench::fixed(flood_seconds + 3, 1)},
                       bench::Child::Output::capture);
    // Skips the flood's discovery and start.
    std::this_thread::sleep_for(1500ms);
    add_period(report, "flood",
               watch(service.pid(), std::chrono::duration<double>(flood_seconds), count_bytes));
    const std::string flood_line = flood.read_all();
    if (!flood.wait(10s).has_value()) {
        throw std::runtime_error("the flood did not end");
    }
    static const std::regex achieved(R"(: (\d+) messages/s)");
    std::smatch match;
    report.add({"flood_rate_achieved",
                std::regex_search(flood_line, match, achieved) ? match[1].str() : "unknown",
                "messages/s"});
    report.print();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(bench::Options(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << argv[0] << ": " << error.what() << std::endl;
        return 1;
    }
}
