#include "TwoHosts.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "Process.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

const std::string kIp = "/usr/sbin/ip";
const std::string kNft = "/usr/sbin/nft";
const std::vector<std::string> kOwnShm = {"/usr/bin/unshare", "-m", "--propagation", "private"};

}  // namespace

const std::string kMountShm = "mount -t tmpfs krv-shm /dev/shm && ";

bool run_to_end(const std::string& program, const std::vector<std::string>& args) {
    test_support::Process process(program, args);
    const auto status = process.wait(10s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TwoHosts::TwoHosts() {
    remove_those_of_dead_runs();
    const std::string id = std::to_string(::getpid());
    service_ns_ = "krv-svc-" + id;
    peer_ns_ = "krv-peer-" + id;
    service_if_ = "krvs" + id;
    peer_if_ = "krvp" + id;
    ready_ = make();
}

TwoHosts::~TwoHosts() {
    run_to_end(kIp, {"netns", "del", service_ns_});
    run_to_end(kIp, {"netns", "del", peer_ns_});
}

std::vector<std::string> TwoHosts::command_on_peer_host(
    const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> command = on_peer_host();
    command.insert(command.end(), {"/bin/sh", "-c", kMountShm + "exec \"$0\" \"$@\"", program});
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

bool TwoHosts::partition() {
    return nft({"add", "table", "inet", "krv_partition"}) &&
           nft({"add", "chain", "inet", "krv_partition", "in",
                "{ type filter hook input priority 0; policy drop; }"}) &&
           nft({"add", "chain", "inet", "krv_partition", "out",
                "{ type filter hook output priority 0; policy drop; }"}) &&
           nft({"add", "rule", "inet", "krv_partition", "in", "iifname", "lo", "accept"}) &&
           nft({"add", "rule", "inet", "krv_partition", "out", "oifname", "lo", "accept"});
}

bool TwoHosts::heal() {
    return nft({"delete", "table", "inet", "krv_partition"});
}

// A run killed before its destructor ran leaves its namespaces, named after its process.
void TwoHosts::remove_those_of_dead_runs() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename();
        for (const std::string prefix : {"krv-svc-", "krv-peer-"}) {
            if (name.rfind(prefix, 0) == 0 &&
                !std::filesystem::exists("/proc/" + name.substr(prefix.size()))) {
                run_to_end(kIp, {"netns", "del", name});
            }
        }
    }
}

bool TwoHosts::make() {
    const std::string s = "10.77.0.1/24", p = "10.77.0.2/24";
    return run_to_end(kIp, {"netns", "add", service_ns_}) &&
           run_to_end(kIp, {"netns", "add", peer_ns_}) &&
           run_to_end(kIp,
                      {"link", "add", service_if_, "type", "veth", "peer", "name", peer_if_}) &&
           run_to_end(kIp, {"link", "set", service_if_, "netns", service_ns_}) &&
           run_to_end(kIp, {"link", "set", peer_if_, "netns", peer_ns_}) &&
           run_to_end(kIp, {"-n", service_ns_, "addr", "add", s, "dev", service_if_}) &&
           run_to_end(kIp, {"-n", peer_ns_, "addr", "add", p, "dev", peer_if_}) &&
           up(service_ns_, service_if_) && up(peer_ns_, peer_if_);
}

bool TwoHosts::up(const std::string& ns, const std::string& link) {
    // Discovery is multicast, and a host without a default route has no way for it.
    return run_to_end(kIp, {"-n", ns, "link", "set", "lo", "up"}) &&
           run_to_end(kIp, {"-n", ns, "link", "set", link, "up"}) &&
           run_to_end(kIp, {"-n", ns, "route", "add", "224.0.0.0/4", "dev", link});
}

bool TwoHosts::nft(std::vector<std::string> args) {
    std::vector<std::string> command = {"netns", "exec", service_ns_, kNft};
    command.insert(command.end(), args.begin(), args.end());
    return run_to_end(kIp, command);
}

std::vector<std::string> TwoHosts::in(const std::string& ns) {
    std::vector<std::string> launcher = {kIp, "netns", "exec", ns};
    launcher.insert(launcher.end(), kOwnShm.begin(), kOwnShm.end());
    return launcher;
}

}  // namespace reliability
