// korvan: a command-line peer on the service bus. Reads the verb, hands it the rest of the
// command line, and turns what went wrong into one line on standard error and an exit status.
#include <cerrno>
#include <string>
#include <vector>

#include "Dump.hpp"
#include "Output.hpp"
#include "StopSignals.hpp"
#include "StopWatcher.hpp"
#include "Verbs.hpp"

namespace {

using namespace cli;

// A reader that goes (EPIPE), as `korvan spy | head -1` does once it has its line, ends the verb
// quietly and successfully: it has what it asked for. Any other failure of standard output (a
// full disk, a closed descriptor) is one line and its own status.
int checked_output(const std::string& prefix, int status) {
    const int failure = dump::stdout_failure();
    if (failure == 0) {
        return status;
    }
    if (failure == EPIPE) {
        return kDone;
    }
    write_stderr(prefix + dump::stdout_failure_text());
    return kOutputFailed;
}

bool asks_for_overview(const std::string& arg) {
    return arg == "--help" || arg == "-h" || arg == "help";
}

int run_verb(const Verb& verb, const std::vector<std::string>& args) {
    const std::string prefix = "korvan " + verb.name + ": ";
    try {
        const Arguments arguments = parse_arguments(verb.flags, args, verb.takes_positionals);
        if (arguments.has("help")) {
            dump::write_stdout(help_of(verb));
            return checked_output(prefix, kDone);
        }
        if (arguments.has("version")) {
            dump::write_stdout(version_text());
            return checked_output(prefix, kDone);
        }
        const PreparedVerb prepared = verb.prepare(arguments);
        // Before the bus starts any thread.
        stop::StopSignals signals;
        korvan::Cancellation stop;
        stop::StopWatcher watcher(signals, [&stop] { stop.request(); });
        // A verb's wait ends as its output fails; it then leaves the bus and returns.
        const dump::StdoutFailureHook end_wait([&signals] { signals.wake(); });
        const int status = prepared(stop);
        if (const int signal_number = watcher.finish()) {
            stop::end_by_signal(signal_number);
        }
        return checked_output(prefix, status);
    } catch (const UsageError& error) {
        write_stderr(prefix + error.what() + " (see korvan " + verb.name + " --help)");
        return kBadInput;
    } catch (const korvan::KorvanError& error) {
        write_stderr(prefix + error.what());
        return kBusFailure;
    } catch (const std::exception& error) {
        write_stderr(prefix + error.what());
        return kBusFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    dump::prepare_standard_streams();
    // Such as one that Fast DDS raises while it unwinds from a failed set-up (memory short).
    dump::end_terminate_with([](const std::string& what) { write_stderr("korvan: " + what); },
                             kBusFailure);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Nothing done is bad input, but the list of verbs is what the user was after.
    if (args.empty()) {
        dump::write_stdout(overview_text());
        return kBadInput;
    }
    if (args[0] == "--version" && args.size() == 1) {
        dump::write_stdout(version_text());
        return checked_output("korvan: ", kDone);
    }
    if (asks_for_overview(args[0]) && args.size() == 1) {
        dump::write_stdout(overview_text());
        return checked_output("korvan: ", kDone);
    }
    // "korvan help VERB" is "korvan VERB --help".
    const bool help_for_verb = asks_for_overview(args[0]);
    const std::string& name = help_for_verb ? args[1] : args[0];
    const Verb* verb = find_verb(name);
    if (verb == nullptr) {
        write_stderr("korvan: unknown verb '" + dump::escape_text(name) + "' (see korvan --help)");
        return kBadInput;
    }
    if (help_for_verb) {
        dump::write_stdout(help_of(*verb));
        return checked_output("korvan: ", kDone);
    }
    return run_verb(*verb, {args.begin() + 1, args.end()});
}
