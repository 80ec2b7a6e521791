// Tells the service manager how the service is, by systemd's notification protocol: one datagram
// per message to the Unix socket named in NOTIFY_SOCKET (a path, or an abstract name given as
// "@name"). READY=1 once the service is up, STATUS= for `systemctl status`, WATCHDOG=1 to say it
// is alive within the WatchdogSec= the unit sets (WATCHDOG_USEC, for this process alone when
// WATCHDOG_PID names it). Without NOTIFY_SOCKET, as outside systemd or under Type=exec, every call
// does nothing. A message that cannot be sent is dropped: the manager's view of the service must
// never be what ends it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace notify {

class Notifier {
  public:
    // Reads the environment once; the socket is opened here and kept.
    Notifier();
    ~Notifier();

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Whether a service manager listens at all.
    bool enabled() const { return fd_ >= 0; }

    // How often the manager wants to hear WATCHDOG=1, if it watches this process.
    std::optional<std::chrono::microseconds> watchdog_period() const { return watchdog_; }

    void ready(const std::string& status);
    void status(const std::string& status);
    void watchdog_alive();

  private:
    void send(const std::string& message);

    int fd_ = -1;
    std::string address_;
    std::optional<std::chrono::microseconds> watchdog_;
};

// A status as one line: what STATUS= carries ends at the first line feed.
std::string one_line(const std::string& text);

}  // namespace notify
