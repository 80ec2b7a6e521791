// Standard output and standard error as the service and korvan use them. A text goes out whole
// or not at all as far as other writers of the process are concerned, and a failed write is
// never silent: the first failure is kept for the program's main to report, and a hook tells the
// main thread at once, from whichever thread met it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace dump {

// First thing in main, before any thread or descriptor exists: a descriptor 0, 1 or 2 that the
// program was started without is held by /dev/null, opened so that it still fails as a closed one
// does (EBADF), so that no bus or signal descriptor can take its number and receive the output;
// and SIGPIPE is ignored, so a reader that goes is an EPIPE to report, not a death.
void prepare_standard_streams();

// Writes the text to standard output in one piece, so that concurrent writers never interleave
// within it and a pipe reader sees it at once. False when it did not go out whole: the write
// failed (kept, see stdout_failure), standard output had failed before (nothing more is written
// after a failure), or waits are bounded and standard output stayed blocked past the bound.
bool write_stdout(std::string_view text);

// True when standard output is a regular file or /dev/null, which take a write without waiting
// for any reader; false for a pipe, a terminal, a socket, or a descriptor it cannot look at.
bool stdout_never_waits();

// The errno of the first write to standard output that failed, or 0. EPIPE: its reader went.
int stdout_failure();

// "cannot write standard output: Broken pipe", for the failure kept; empty when there is none.
std::string stdout_failure_text();

// Runs `hook` once, on the thread whose write fails first, after the failure is kept; a failure
// kept before the guard was made runs it at once. The hook may not write to standard output.
// Make it before the threads that write start; while it lives, nothing the hook uses may go.
class StdoutFailureHook {
  public:
    explicit StdoutFailureHook(std::function<void()> hook);
    ~StdoutFailureHook();

    StdoutFailureHook(const StdoutFailureHook&) = delete;
    StdoutFailureHook& operator=(const StdoutFailureHook&) = delete;
};

// From now on a write to standard output or standard error waits at most `limit` for a reader
// that does not read, and once one has given up, later writes do not wait at all: the text is
// dropped. For a program on its way out, which must not hang on an output nobody reads.
void bound_output_waits(std::chrono::milliseconds limit);

// Writes the text to standard error in one piece; false when it did not go out whole. A failure
// here is not kept: there is nowhere left to report it.
bool write_stderr(std::string_view text);

// From now on std::terminate, where an exception that nothing could catch ends (one thrown inside
// a library while it unwinds, or one that escapes a thread), hands `report` what is known of it,
// with output waits bounded, and ends the program with `status`: one line instead of an abort and
// a core dump. Nothing else runs, so the bus is not left: peers see the program go when its lease
// runs out.
void end_terminate_with(std::function<void(const std::string& what)> report, int status);

}  // namespace dump
