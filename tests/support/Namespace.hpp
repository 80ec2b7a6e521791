// A network namespace of the test's own, with loopback up, named after the test process so that
// runs side by side never meet; it goes with the object, and a run killed before that leaves one
// that the next run removes. What runs in it reaches nothing outside it but the links made here.
// Needs root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Process.hpp"

namespace test_support {

class Namespace {
  public:
    // `role` tells the namespaces of one test apart ("svc", "peer").
    explicit Namespace(const std::string& role);
    ~Namespace();

    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }

    // Starts `command` (the program, then its arguments) here, with `env` added.
    std::unique_ptr<Process> start(const std::vector<std::string>& command,
                                   const std::vector<std::string>& env = {}) const;

    // Runs `ip ARGS` or `nft ARGS` here; true when it succeeded.
    bool ip(const std::vector<std::string>& args) const;
    bool nft(const std::vector<std::string>& args) const;
    // One nftables command line, as nft reads it from a file (`add rule inet t c udp dport 1
    // drop`).
    bool nft_line(const std::string& line) const;

    // Gives an interface that is here an address, brings it up and routes multicast through it.
    bool bring_up(const std::string& link, const std::string& address) const;

  private:
    std::string name_;
    bool ready_ = false;
};

// Runs `program args` and waits up to 10 s; true when it ended with status 0.
bool run_quietly(const std::string& program, const std::vector<std::string>& args);

}  // namespace test_support
