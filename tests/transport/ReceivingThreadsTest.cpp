// What the watchdog reads of Fast DDS's receiving threads: how long one has been inside with a
// datagram, each thread marking its own way in and out, those of shared memory as well as UDP's.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "Process.hpp"
#include "ReassemblyGuard.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using korvan::transports::ReceivingThreads;
namespace dds = korvan::dds;

TEST(ReceivingThreads, TheLongestInsideIsTheOldestThreadStillThereAndNoneOnceAllLeft) {
    ReceivingThreads threads;
    const auto before = ReceivingThreads::Clock::now();
    EXPECT_EQ(threads.longest_inside(before), ReceivingThreads::Clock::duration::zero())
        << "before any thread received";

    std::optional<ReceivingThreads::Inside> held(std::in_place, threads);
    std::thread([&] { const ReceivingThreads::Inside passing(threads); }).join();
    std::thread([&] {
        const ReceivingThreads::Inside still(threads);
        // The held thread went in first: it is the longest inside, whatever this one does.
        const auto later = ReceivingThreads::Clock::now() + 10s;
        EXPECT_GE(threads.longest_inside(later), 10s);
        EXPECT_LE(threads.longest_inside(later), later - before);
    }).join();

    held.reset();
    EXPECT_EQ(threads.longest_inside(ReceivingThreads::Clock::now() + 10s),
              ReceivingThreads::Clock::duration::zero())
        << "every thread has left";
}

// Keeps the receiving thread that brings the first announcement of another participant until
// let go, as one wedged on a lock another thread keeps would stay.
class HoldingListener : public dds::DiscoveryListener {
  public:
    void participant_seen(const dds::ParticipantSeen& seen) override {
        if (seen.status != dds::Seen::discovered) return;
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return let_go_; });
    }
    void subscription_seen(const dds::EndpointSeen&) override {}
    void publication_seen(const dds::EndpointSeen&) override {}
    void authentication_ended(const dds::rtps::GUID_t&, bool,
                              const std::optional<dds::ParticipantSeen>&) override {}

    void let_go() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            let_go_ = true;
        }
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool let_go_ = false;
};

// A participant on shared memory alone, its peer a korvan process likewise: the announcement can
// come only through a shared-memory receiving thread, which the listener then keeps.
TEST(ReceivingThreads, ASharedMemoryThreadKeptOnOneDatagramIsSeen) {
    test_support::TestDomain domain;
    dds::fdds::DomainParticipantQos qos;
    qos.transport().use_builtin_transports = false;
    qos.transport().user_transports.push_back(
        std::make_shared<dds::rtps::SharedMemTransportDescriptor>());
    const auto receiving = std::make_shared<ReceivingThreads>();
    korvan::transports::guard_reassembly(qos, 1u << 20,
                                         std::make_shared<korvan::transports::OversizeReports>(),
                                         std::make_shared<korvan::transports::DroppedDatagrams>(),
                                         std::make_shared<korvan::transports::DiscoveryGate>(
                                             korvan::rtps::DiscoveryAdmission::Limits{}),
                                         receiving);
    HoldingListener listener;
    auto& factory = *dds::fdds::DomainParticipantFactory::get_instance();
    auto* participant = factory.create_participant(static_cast<dds::fdds::DomainId_t>(domain.id()),
                                                   qos, &listener, dds::fdds::StatusMask::none());
    ASSERT_NE(participant, nullptr);

    test_support::Process peer(
        KORVAN_PATH, {"listen", "--domain", std::to_string(domain.id()), "--as", "held"},
        {"FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/shared-memory-only.xml"});
    // Seconds at least, against the 10 s the watchdog allows; a busy machine may take a few
    // before the peer announces itself.
    ReceivingThreads::Clock::duration longest{0};
    for (const auto deadline = ReceivingThreads::Clock::now() + 30s;
         longest < 2s && ReceivingThreads::Clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        longest = receiving->longest_inside(ReceivingThreads::Clock::now());
    }
    listener.let_go();
    EXPECT_GE(longest, 2s) << "the kept thread was seen inside for "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                           << " ms only in 30 s";
    peer.signal(SIGTERM);
    peer.wait(10s);
    factory.delete_participant(participant);
}

}  // namespace
