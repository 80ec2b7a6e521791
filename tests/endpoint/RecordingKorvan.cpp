/*
 * Implements Korvan's methods so that constructing, creating publishers or subscribers and
 * publishing each append a Call to one process-wide list. The state outlives any Korvan object, so
 * a test calls reset() to start from an empty list with no failure pending. Construction and the
 * create calls record first and then check for a requested failure, so a call that throws is still
 * in the list.
 */
#include "RecordingKorvan.hpp"

namespace recording {

std::vector<Call>& calls() {
    static std::vector<Call> all;
    return all;
}

std::string& fail_next() {
    static std::string operation;
    return operation;
}

void reset() {
    calls().clear();
    fail_next().clear();
}

namespace {

void fail_if_asked(const std::string& operation) {
    if (fail_next() == operation) {
        // Cleared before the throw, so one request fails one call and a retry of the same
        // operation goes through.
        fail_next().clear();
        throw korvan::KorvanError("recorded failure of " + operation);
    }
}

}  // namespace
}  // namespace recording

namespace korvan {

struct Korvan::Impl {};

Korvan::Korvan(std::uint32_t domain, std::uint16_t lease_ms, std::string name, LogSink log, BusView,
               const KorvanLimits&, Cancellation, Presence) {
    recording::calls().push_back({"construct", {name}, {domain, lease_ms}, nullptr, log, {}});
    recording::fail_if_asked("construct");
}

Korvan::~Korvan() = default;

void Korvan::create_pub(std::string topic, FirstMessage) {
    recording::calls().push_back({"create_pub", {topic}, {}, nullptr, {}, {}});
    recording::fail_if_asked("create_pub");
}

void Korvan::create_sub(std::string topic, MessageHandler handler, std::string filter,
                        std::vector<std::string> params) {
    // Forwards instead of recording, so either overload leaves a single create_sub entry.
    create_sub(std::move(topic), std::move(handler), std::move(filter), std::move(params),
               HandlerPromise::none);
}

void Korvan::create_sub(std::string topic, MessageHandler handler, std::string filter,
                        std::vector<std::string> params, HandlerPromise promise) {
    // Topic T, filter f and params a, b give texts {T, f, a, b} and a first number of 2.
    std::vector<std::string> texts{topic, filter};
    texts.insert(texts.end(), params.begin(), params.end());
    recording::calls().push_back({"create_sub",
                                  texts,
                                  {params.size(), static_cast<unsigned long>(promise)},
                                  nullptr,
                                  {},
                                  std::move(handler)});
    recording::fail_if_asked("create_sub");
}

void Korvan::publish(std::string topic, std::string source, std::string dest, std::string type,
                     const void* data, std::uint64_t size, std::string extra1, std::string extra2) {
    // Keeps the data pointer, not the bytes, so read it only while the caller's buffer lives.
    recording::calls().push_back(
        {"publish", {topic, source, dest, type, extra1, extra2}, {size}, data, {}, {}});
}

bool Korvan::wait_for_subscribers(const std::string&, std::size_t, std::chrono::milliseconds) {
    return true;
}

void Korvan::watch_peers(PeerHandler) {}

}  // namespace korvan
