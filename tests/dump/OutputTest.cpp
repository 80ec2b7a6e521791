// Standard output under the ways it fails or stalls. What a failure leaves behind is process-wide
// and for good, so each case runs in a child process of its own (a death test that must exit 0),
// with standard output made what the case needs.
#include "Output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the child with the reason on its standard error, which the death test shows.
void require(bool holds, const std::string& what) {
    if (!holds) {
        const std::string line = what + "\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
        _exit(1);
    }
}

// A pipe whose write end is standard output; returns the read end.
int stdout_into_pipe() {
    int fds[2];
    require(::pipe(fds) == 0, "pipe failed");
    require(::dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO, "dup2 failed");
    ::close(fds[1]);
    return fds[0];
}

std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

void reader_that_goes() {
    dump::prepare_standard_streams();
    ::close(stdout_into_pipe());
    int calls = 0;
    const dump::StdoutFailureHook hook([&calls] { ++calls; });
    // Without SIGPIPE ignored, this write would end the child.
    require(!dump::write_stdout("first\n"), "a write into a pipe without reader succeeded");
    require(dump::stdout_failure() == EPIPE, "the failure kept is not EPIPE");
    require(!dump::write_stdout("second\n"), "a write after the failure succeeded");
    require(calls == 1, "the hook ran " + std::to_string(calls) + " times, not once");
    require(dump::stdout_failure_text() == "cannot write standard output: Broken pipe",
            dump::stdout_failure_text());
    _exit(0);
}

// A dump is whole or missing: once a write failed, nothing later reaches even an output that
// would take it again.
void nothing_after_a_failure() {
    const int full = ::open("/dev/full", O_WRONLY);
    require(full >= 0 && ::dup2(full, STDOUT_FILENO) == STDOUT_FILENO, "cannot open /dev/full");
    require(!dump::write_stdout("lost\n"), "a write to /dev/full succeeded");
    require(dump::stdout_failure() == ENOSPC, "the failure kept is not ENOSPC");
    const int reader = stdout_into_pipe();
    int calls = 0;
    // Made after the failure, so it runs at once.
    const dump::StdoutFailureHook hook([&calls] { ++calls; });
    require(calls == 1, "a hook made after the failure did not run at once");
    require(!dump::write_stdout("after\n"), "a write after the failure succeeded");
    ::close(STDOUT_FILENO);
    require(read_all(reader).empty(), "text written after the failure came out");
    _exit(0);
}

// Without the placeholder, the next descriptor opened takes number 1 and gets the output.
void closed_descriptor_is_held() {
    ::close(STDOUT_FILENO);
    dump::prepare_standard_streams();
    const int later = ::eventfd(0, 0);
    require(later > STDERR_FILENO, "a later descriptor took number " + std::to_string(later));
    require(!dump::write_stdout("nowhere\n"), "a write to a closed standard output succeeded");
    require(dump::stdout_failure() == EBADF, "the failure kept is not EBADF");
    _exit(0);
}

// A writer stuck on a reader that does not read holds the output; on the way out, another
// write waits no longer than the bound, and the next not at all.
void bounded_wait_on_a_blocked_reader() {
    dump::prepare_standard_streams();
    const int reader = stdout_into_pipe();
    std::thread stuck([] { dump::write_stdout(std::string(1 << 20, 'x')); });
    std::this_thread::sleep_for(100ms);
    dump::bound_output_waits(100ms);
    const auto start = Clock::now();
    require(!dump::write_stdout("leaving\n"), "a write to a blocked output succeeded");
    require(!dump::write_stdout("left\n"), "a second write to a blocked output succeeded");
    require(Clock::now() - start < 5s, "the bounded writes waited for the reader");
    require(dump::stdout_failure() == 0, "a dropped line was kept as a failure");
    ::close(reader);  // the stuck writer fails with EPIPE and ends
    stuck.join();
    _exit(0);
}

// A descriptor that another program made non-blocking (they share it) is written as a blocking
// one, and a text larger than the pipe arrives whole.
void non_blocking_output_waits_for_its_reader() {
    dump::prepare_standard_streams();
    const int reader = stdout_into_pipe();
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    std::string received;
    std::thread slow([&] {
        std::this_thread::sleep_for(200ms);
        received = read_all(reader);
    });
    std::string text;
    for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + i % 26);
    require(dump::write_stdout(text), "the write failed: " + dump::stdout_failure_text());
    ::close(STDOUT_FILENO);
    slow.join();
    require(received == text, std::to_string(received.size()) + " bytes of " +
                                  std::to_string(text.size()) + " arrived, or not as written");
    _exit(0);
}

// Texts larger than a pipe's atomic write, from several threads, each arrive in one piece.
void concurrent_texts_do_not_interleave() {
    dump::prepare_standard_streams();
    const int reader = stdout_into_pipe();
    std::string received;
    std::thread collect([&] { received = read_all(reader); });
    std::vector<std::thread> writers;
    for (char letter = 'a'; letter < 'e'; ++letter) {
        writers.emplace_back([letter] {
            const std::string text = std::string(20000, letter) + "\n";
            for (int i = 0; i < 100; ++i) dump::write_stdout(text);
        });
    }
    for (auto& writer : writers) writer.join();
    ::close(STDOUT_FILENO);
    collect.join();
    require(received.size() == 4 * 100 * 20001, std::to_string(received.size()) + " bytes");
    for (std::size_t at = 0; at < received.size(); at += 20001) {
        const std::string piece = received.substr(at, 20001);
        require(piece == std::string(20000, piece[0]) + "\n",
                "texts interleaved at byte " + std::to_string(at));
    }
    _exit(0);
}

struct OutputCase {
    const char* name;
    void (*run)();
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class StandardOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(StandardOutput, BehavesAsTheProgramsRelyOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing on standard error: a sanitizer report there fails the case too.
    EXPECT_EXIT(GetParam().run(), ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardOutput,
    ::testing::Values(
        OutputCase{"ReaderThatGoes", reader_that_goes},
        OutputCase{"NothingAfterAFailure", nothing_after_a_failure},
        OutputCase{"ClosedDescriptorIsHeld", closed_descriptor_is_held},
        OutputCase{"BoundedWaitOnABlockedReader", bounded_wait_on_a_blocked_reader},
        OutputCase{"NonBlockingOutputWaitsForItsReader", non_blocking_output_waits_for_its_reader},
        OutputCase{"ConcurrentTextsDoNotInterleave", concurrent_texts_do_not_interleave}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception that escapes a thread ends in std::terminate: the program's line and status
// instead of an abort.
TEST(Terminate, EndsWithTheReportAndTheStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dump::end_terminate_with(
                [](const std::string& what) { dump::write_stderr("reported: " + what + "\n"); }, 7);
            std::thread([] { throw std::runtime_error("out of luck"); }).join();
        },
        ::testing::ExitedWithCode(7),
        "^reported: an exception that could not be caught: out of luck\n$");
}

}  // namespace
