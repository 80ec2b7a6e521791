// Two "hosts": network namespaces joined by a veth pair, each process in them with a /dev/shm of
// its own (in a mount namespace of its own), so that all they say goes over UDP. Needs root.
#pragma once

#include <string>
#include <vector>

namespace reliability {

// Mounts the process's own /dev/shm, before a launcher's command (a shell's setup).
extern const std::string kMountShm;

// Runs a program to its end, within 10 s; true when it exited with 0.
bool run_to_end(const std::string& program, const std::vector<std::string>& args);

// The namespaces and their link are named after this process, so that runs side by side do not
// meet; they go when the object does, whatever happened meanwhile.
class TwoHosts {
  public:
    TwoHosts();
    ~TwoHosts();
    TwoHosts(const TwoHosts&) = delete;
    TwoHosts& operator=(const TwoHosts&) = delete;

    bool ready() const { return ready_; }
    // A launcher that runs a command on that host, in a mount namespace of its own.
    std::vector<std::string> on_service_host() const { return in(service_ns_); }
    std::vector<std::string> on_peer_host() const { return in(peer_ns_); }
    // The same with `kMountShm` done, for `program` and its `args`.
    std::vector<std::string> command_on_peer_host(const std::string& program,
                                                  const std::vector<std::string>& args) const;

    // Drops every packet into or out of the service's host but its loopback.
    bool partition();
    bool heal();

  private:
    static void remove_those_of_dead_runs();
    bool make();
    static bool up(const std::string& ns, const std::string& link);
    bool nft(std::vector<std::string> args);
    static std::vector<std::string> in(const std::string& ns);

    std::string service_ns_, peer_ns_, service_if_, peer_if_;
    bool ready_ = false;
};

}  // namespace reliability
