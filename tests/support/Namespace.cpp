/*
 * Builds and removes network namespaces by running the ip tool as a child process. Each method
 * puts its arguments behind those that select the namespace, and all but start() then wait for the
 * result through run_quietly. The constructor first clears what dead runs left, then adds its own
 * namespace and records in ready_ whether that worked.
 */
#include "Namespace.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Process.hpp"

namespace test_support {
namespace {

using namespace std::chrono_literals;

const std::string kIp = "/usr/sbin/ip";
const std::string kNft = "/usr/sbin/nft";
const std::string kPrefix = "krv-ns-";

// A run killed before its destructors ran leaves its namespaces, named after its process.
void remove_those_of_dead_runs() {
    // With an error code, a missing folder gives an empty loop instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename();
        if (name.rfind(kPrefix, 0) != 0) continue;
        // The process number lies between the prefix and the next dash: in "krv-ns-1234-svc" it
        // starts at 7 and the dash is at 11, which gives "1234". Namespaces of a running process,
        // this one included, are kept.
        const std::string pid =
            name.substr(kPrefix.size(), name.find('-', kPrefix.size()) - kPrefix.size());
        if (!std::filesystem::exists("/proc/" + pid)) run_quietly(kIp, {"netns", "del", name});
    }
}

}  // namespace

bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
    Process process(program, args);
    const auto status = process.wait(10s);
    // False after a timeout, a death by signal or a nonzero status; the status is valid only if
    // WIFEXITED holds.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

Namespace::Namespace(const std::string& role)
    : name_(kPrefix + std::to_string(::getpid()) + "-" + role) {
    remove_those_of_dead_runs();
    ready_ = run_quietly(kIp, {"netns", "add", name_}) && ip({"link", "set", "lo", "up"});
}

Namespace::~Namespace() {
    run_quietly(kIp, {"netns", "del", name_});
}

std::unique_ptr<Process> Namespace::start(const std::vector<std::string>& command,
                                          const std::vector<std::string>& env) const {
    std::vector<std::string> args = {"netns", "exec", name_};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<Process>(kIp, args, env);
}

bool Namespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"-n", name_};
    command.insert(command.end(), args.begin(), args.end());
    return run_quietly(kIp, command);
}

bool Namespace::nft(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"netns", "exec", name_, kNft};
    command.insert(command.end(), args.begin(), args.end());
    return run_quietly(kIp, command);
}

bool Namespace::nft_line(const std::string& line) const {
    return run_quietly(kIp,
                       {"netns", "exec", name_, "/bin/sh", "-c", "echo \"$0\" | nft -f -", line});
}

bool Namespace::bring_up(const std::string& link, const std::string& address) const {
    // Discovery is multicast, and a host without a default route has no way for it.
    return ip({"addr", "add", address, "dev", link}) && ip({"link", "set", link, "up"}) &&
           ip({"route", "replace", "224.0.0.0/4", "dev", link});
}

}  // namespace test_support
