/*
 * Sends service state as datagrams over one unconnected Unix socket. The constructor settles
 * everything from the environment: if it rejects the socket name or gets no socket, fd_ stays
 * negative and the watchdog period empty, so later calls send nothing. The public calls build the
 * text, and send() rebuilds the address for each datagram.
 */
#include "Notifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace notify {
namespace {

std::optional<std::chrono::microseconds> watchdog_from_environment() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) {
        return std::nullopt;
    }
    const char* pid = std::getenv("WATCHDOG_PID");
    if (pid != nullptr && std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long period = std::strtoull(usec, &end, 10);
    // The number must fill the whole value: "30000000" gives 30 seconds, while "30s" or "0" gives
    // no watchdog.
    if (end == usec || *end != '\0' || period == 0) {
        return std::nullopt;
    }
    return std::chrono::microseconds(period);
}

}  // namespace

Notifier::Notifier() {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    // send() copies the name into sun_path unchecked and relies on this length limit.
    if (socket_name == nullptr || socket_name[0] == '\0' ||
        std::strlen(socket_name) >= sizeof(sockaddr_un::sun_path) ||
        (socket_name[0] != '/' && socket_name[0] != '@')) {
        return;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    address_ = socket_name;
    watchdog_ = watchdog_from_environment();
}

Notifier::~Notifier() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Notifier::ready(const std::string& status) {
    send("READY=1\nSTATUS=" + one_line(status));
}

void Notifier::status(const std::string& status) {
    send("STATUS=" + one_line(status));
}

void Notifier::watchdog_alive() {
    if (watchdog_) {
        send("WATCHDOG=1");
    }
}

void Notifier::send(const std::string& message) {
    if (fd_ < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, address_.data(), address_.size());
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // An abstract name is every byte up to this length, so no trailing zero is counted: "@bus"
    // gives the offset plus 4.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    // Never waits: a manager that does not read loses the message, not the service its time.
    ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&address), length);
}

std::string one_line(const std::string& text) {
    // Without a line feed, find() returns npos and substr() keeps the whole text.
    std::string line = text.substr(0, text.find('\n'));
    return line;
}

}  // namespace notify
