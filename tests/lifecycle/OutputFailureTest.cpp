// What the service and korvan do when their output fails (closed, a full disk, a reader that goes),
// when it blocks (a reader that never reads), and when their set-up fails: one line that says so,
// a documented status, never an abort or a hang, and the bus left the clean way, so that peers
// see them go at once rather than when a lease runs out.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusPeer.hpp"
#include "Lines.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::BusPeer;
using test_support::Process;
using test_support::TestDomain;

const std::string kWatcher = "Output_Watcher";

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) return std::string("ended by ") + sigabbrev_np(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// `command` run with its standard error on the process's pipe and its standard output as the
// shell redirection `output` makes it; exec keeps the program's own id and wait status.
std::unique_ptr<Process> start_redirected(const std::vector<std::string>& command,
                                          const std::string& output,
                                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" 2>&1 " + output};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<Process>("/bin/bash", args, env);
}

std::vector<std::string> remaining_lines(Process& process) {
    std::vector<std::string> lines;
    while (auto line = process.read_line(2s)) lines.push_back(*line);
    return lines;
}

struct OutputCase {
    const char* name;
    std::vector<std::string> command;
    // The shell redirection of its standard output.
    const char* output;
    // The participant it is on the bus, and the destination of the messages that make it write.
    const char* participant;
    int exit_status;
    // Its whole standard error: this line, or nothing.
    std::string error;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kClosed = ">&-";
const char* const kFull = ">/dev/full";
const char* const kHead = "> >(head -1 >/dev/null)";

const std::string kService = SERVICE_PATH;
const std::string kKorvan = KORVAN_PATH;
const std::string kEbadf = ": cannot write standard output: Bad file descriptor";
const std::string kEnospc = ": cannot write standard output: No space left on device";
const std::string kEpipe = ": cannot write standard output: Broken pipe";

std::vector<OutputCase> output_cases() {
    const std::vector<std::string> service{kService};
    const std::vector<std::string> listen{kKorvan, "listen", "--as", "Gnss_Service"};
    const std::vector<std::string> spy{kKorvan, "spy"};
    const std::vector<std::string> peers{kKorvan, "peers"};
    const std::vector<std::string> send{kKorvan, "send", "--to", kWatcher, "01"};
    const char* hs = "Gnss_Hardware_Service";
    const std::string gnss = "gnss-hardware-service";
    // The service's output is its whole job, so any failure of it is a restart by systemd;
    // korvan's reader that goes has what it wanted.
    // clang-format off
    return {
        {"service_closed",    service, kClosed, hs,             2, gnss + kEbadf},
        {"service_full",      service, kFull,   hs,             2, gnss + kEnospc},
        {"service_into_head", service, kHead,   hs,             2, gnss + kEpipe},
        {"listen_closed",     listen,  kClosed, "Gnss_Service", 4, "korvan listen" + kEbadf},
        {"listen_full",       listen,  kFull,   "Gnss_Service", 4, "korvan listen" + kEnospc},
        {"listen_into_head",  listen,  kHead,   "Gnss_Service", 0, ""},
        {"spy_into_head",     spy,     kHead,   "korvan-spy",   0, ""},
        {"peers_closed",      peers,   kClosed, "korvan-peers", 4, "korvan peers" + kEbadf},
        {"peers_full",        peers,   kFull,   "korvan-peers", 4, "korvan peers" + kEnospc},
        {"send_closed",       send,    kClosed, "korvan-cli",   4, "korvan send" + kEbadf},
        {"send_full",         send,    kFull,   "korvan-cli",   4, "korvan send" + kEnospc},
    };
    // clang-format on
}

class OutputFailure : public ::testing::TestWithParam<OutputCase> {
  protected:
    // The service is always on domain 0, and so are the korvan runs, which stand in its place.
    TestDomain domain{0};
    BusPeer watcher{domain.id(), kWatcher};
};

TEST_P(OutputFailure, SaysSoEndsWithItsStatusAndLeavesTheBus) {
    const OutputCase& c = GetParam();
    // korvan send needs a subscriber; the messages the watcher sends make the others write.
    watcher.subscribe("Command", "dest = '" + kWatcher + "'");
    watcher.bus().create_pub("Command");
    const auto program = start_redirected(c.command, c.output);

    const std::uint8_t byte = 1;
    std::optional<int> status;
    for (const auto deadline = Clock::now() + 20s; !status && Clock::now() < deadline;) {
        watcher.bus().publish("Command", kWatcher, c.participant, "command", &byte, 1, "", "");
        status = program->wait(200ms);
    }
    ASSERT_TRUE(status) << "still running 20 s after it started";
    const auto ended = Clock::now();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_status)
        << describe_status(*status);
    EXPECT_EQ(remaining_lines(*program),
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});

    // Gone within 2 s, where a lapsed 3 s lease would take longer. (korvan peers is a query,
    // which leaves no line in the watcher's log.)
    EXPECT_TRUE(watcher.wait_for_participant(c.participant, false, 2s))
        << "the watcher did not see it leave";
    std::printf("seen to leave %lld ms after it ended\n",
                static_cast<long long>(
                    std::chrono::duration_cast<milliseconds>(Clock::now() - ended).count()));
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputFailure, ::testing::ValuesIn(output_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlockedCase {
    const char* name;
    std::vector<std::string> command;
    const char* participant;
};

void PrintTo(const BlockedCase& c, std::ostream* os) {
    *os << c.name;
}

// The names of the threads of process `pid` that wait to write to a pipe.
std::vector<std::string> threads_writing_to_a_pipe(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string wchan, name;
        std::ifstream(task.path() / "wchan") >> wchan;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (wchan.find("pipe_write") != std::string::npos) names.push_back(name);
    }
    return names;
}

class BlockedOutput : public ::testing::TestWithParam<BlockedCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvan-blocked-output-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        fifo = folder + "/stdout";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Open all along and never read, as a reader that hangs.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    void TearDown() override {
        close(reader);
        std::system(("rm -rf " + folder).c_str());
    }

    // True once the pipe holds most of the 64 KiB a pipe takes by default; writes of whole pages
    // leave it short of that when full.
    bool pipe_full(milliseconds timeout) {
        for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
            int queued = 0;
            if (ioctl(reader, FIONREAD, &queued) == 0 && queued >= 48 * 1024) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    TestDomain domain{0};
    BusPeer watcher{domain.id(), kWatcher};
    std::string folder;
    std::string fifo;
    int reader = -1;
};

TEST_P(BlockedOutput, StillEndsWithinASecondOfSigterm) {
    const BlockedCase& c = GetParam();
    const auto program = start_redirected(c.command, ">\"$STDOUT_FIFO\"", {"STDOUT_FIFO=" + fifo});
    ASSERT_TRUE(watcher.wait_for_log(
        [&](const std::string& line) {
            return line == "discovered participant " + std::string(c.participant);
        },
        10s));

    // Dumps of 4 KiB payloads until the pipe is full; the sends may block once it is, so they
    // go from a thread of their own, which ends when the program does.
    watcher.bus().create_pub("Command");
    ASSERT_TRUE(watcher.bus().wait_for_subscribers("Command", 1, 10s));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const std::vector<std::uint8_t> payload(4096, 0xAB);
        try {
            for (int i = 0; i < 200 && !done; ++i) {
                watcher.bus().publish("Command", kWatcher, c.participant, "command", payload.data(),
                                      payload.size(), "", "");
            }
        } catch (const korvan::KorvanError&) {
            // A publish that waited too long for the program: the test says what went wrong.
        }
    });
    const bool full = pipe_full(20s);
    std::vector<std::string> writers;
    if (full) {
        // Its output has been stuck for a while, as a hung reader's would.
        std::this_thread::sleep_for(500ms);
        writers = threads_writing_to_a_pipe(program->pid());
        program->signal(SIGTERM);
    }
    const auto signalled = Clock::now();
    const auto status = program->wait(full ? 1s : 0s);
    const auto ended = Clock::now();
    if (!status) program->signal(SIGKILL);
    done = true;
    sender.join();

    ASSERT_TRUE(full) << "the program's output never filled its pipe";
    // A pipe can wait for its reader, so the dumps stay on the delivery thread and Fast DDS's
    // receiving threads go on.
    EXPECT_EQ(writers, std::vector<std::string>{"korvan-delivery"});
    ASSERT_TRUE(status) << "still running a second after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << describe_status(*status);
    const std::string left = "participant " + std::string(c.participant) + " left";
    EXPECT_TRUE(watcher.wait_for_log([&](const std::string& line) { return line == left; }, 2s))
        << "the watcher did not see it leave";
    std::printf("ended %lld ms after SIGTERM\n",
                static_cast<long long>(
                    std::chrono::duration_cast<milliseconds>(ended - signalled).count()));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BlockedOutput,
    ::testing::Values(BlockedCase{"service", {kService}, "Gnss_Hardware_Service"},
                      BlockedCase{
                          "listen", {kKorvan, "listen", "--as", "Gnss_Service"}, "Gnss_Service"}),
    [](const auto& info) { return std::string(info.param.name); });

// Profiles that make Fast DDS refuse the service's participant.
const char* const kTinySegment = R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
    <transport_descriptors>
        <transport_descriptor>
            <transport_id>tiny_shm</transport_id>
            <type>SHM</type>
            <segment_size>1024</segment_size>
        </transport_descriptor>
    </transport_descriptors>
    <participant profile_name="tiny_segment" is_default_profile="true">
        <rtps>
            <userTransports><transport_id>tiny_shm</transport_id></userTransports>
            <useBuiltinTransports>false</useBuiltinTransports>
        </rtps>
    </participant>
</profiles>
)";

const char* const kMissingCertificates = R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
    <participant profile_name="missing_certificates" is_default_profile="true">
        <rtps>
            <propertiesPolicy>
                <properties>
                    <property>
                        <name>dds.sec.auth.plugin</name>
                        <value>builtin.PKI-DH</value>
                    </property>
                    <property>
                        <name>dds.sec.auth.builtin.PKI-DH.identity_ca</name>
                        <value>file:///nonexistent/ca.pem</value>
                    </property>
                    <property>
                        <name>dds.sec.auth.builtin.PKI-DH.identity_certificate</name>
                        <value>file:///nonexistent/cert.pem</value>
                    </property>
                    <property>
                        <name>dds.sec.auth.builtin.PKI-DH.private_key</name>
                        <value>file:///nonexistent/key.pem</value>
                    </property>
                </properties>
            </propertiesPolicy>
        </rtps>
    </participant>
</profiles>
)";

struct SetUpCase {
    const char* name;
    const char* profile;
};

void PrintTo(const SetUpCase& c, std::ostream* os) {
    *os << c.name;
}

class SetUpFailure : public ::testing::TestWithParam<SetUpCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvan-setup-failure-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        std::ofstream(folder + "/profile.xml") << GetParam().profile;
    }
    void TearDown() override { std::system(("rm -rf " + folder).c_str()); }

    TestDomain domain{0};
    std::string folder;
};

TEST_P(SetUpFailure, IsOneLineOnEachOutputAndStatusOne) {
    const std::string errors_path = folder + "/stderr";
    Process service("/bin/bash", {"-c", "exec \"$0\" 2>\"$1\"", kService, errors_path},
                    {"FASTRTPS_DEFAULT_PROFILES_FILE=" + folder + "/profile.xml"});
    const auto status = service.wait(10s);
    ASSERT_TRUE(status) << "still running 10 s after it started";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);

    // Fast DDS's own lines and the bus layer's come before; the service's is the last.
    const auto lines = remaining_lines(service);
    ASSERT_FALSE(lines.empty());
    const std::string ending = "ending after a failure: ";
    ASSERT_EQ(lines.back().rfind(ending, 0), 0u) << lines.back();
    const std::string reason = lines.back().substr(ending.size());
    EXPECT_EQ(reason.rfind("cannot join domain 0 as Gnss_Hardware_Service", 0), 0u) << reason;

    std::ifstream errors_file(errors_path);
    const std::string errors{std::istreambuf_iterator<char>(errors_file), {}};
    EXPECT_EQ(errors, "gnss-hardware-service: " + reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Profiles, SetUpFailure,
                         ::testing::Values(SetUpCase{"tiny_shared_memory_segment", kTinySegment},
                                           SetUpCase{"missing_certificates", kMissingCertificates}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
