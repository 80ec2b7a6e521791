// korvan record: what spy sees, every field exact, as JSON lines in a file that replay (or a
// script) reads back.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "Dump.hpp"
#include "Output.hpp"
#include "Traffic.hpp"

namespace cli {
namespace {

// The capture file, written a whole line at a time so that a record stopped at any moment leaves
// only whole lines. The first failure is kept and the writing stops there.
class CaptureFile {
  public:
    explicit CaptureFile(const std::string& path)
        : path_(path), name_("'" + dump::escape_text(path) + "'") {
        if (path == "-") {
            return;
        }
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            throw UsageError("cannot write " + name_ + ": " + std::strerror(errno));
        }
    }
    ~CaptureFile() {
        if (fd_ >= 0) close(fd_);
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    bool to_stdout() const { return fd_ < 0; }
    const std::string& name() const { return name_; }

    // False once a write has failed.
    bool write(const std::string& line) {
        if (failure_ != 0) {
            return false;
        }
        if (to_stdout()) {
            // Standard output keeps and reports its own failures.
            return dump::write_stdout(line);
        }
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t wrote = ::write(fd_, line.data() + done, line.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                failure_ = wrote < 0 ? errno : ENOSPC;
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    // 0, or the errno of the write that failed.
    int failure() const { return failure_; }

  private:
    std::string path_;
    std::string name_;
    int fd_ = -1;
    std::atomic<int> failure_{0};
};

struct RecordOptions {
    BusOptions bus;
    Selection selection;
    Ending ending;
    std::shared_ptr<CaptureFile> file;
};

RecordOptions read_options(const Arguments& arguments) {
    RecordOptions options{bus_options(arguments), selection_from(arguments), ending_from(arguments),
                          nullptr};
    if (arguments.positionals().size() != 1) {
        throw UsageError("give one FILE to record into (- for standard output)");
    }
    // Opened here, so that a path that cannot be written is bad input, found before the bus.
    options.file = std::make_shared<CaptureFile>(arguments.positionals()[0]);
    return options;
}

int run_record(const RecordOptions& options, korvan::Cancellation& stop) {
    CaptureFile& file = *options.file;
    std::atomic<std::uint64_t> recorded{0};
    const int status = watch_traffic(options.bus,
                                     {"record",
                                      "korvan-record",
                                      options.selection,
                                      options.ending,
                                      [&](const SeenMessage& message) {
                                          if (file.write(json_line(message))) {
                                              ++recorded;
                                          } else {
                                              stop.request();
                                          }
                                      },
                                      {}},
                                     stop);
    if (file.failure() != 0) {
        write_stderr("korvan record: cannot write " + file.name() + ": " +
                     std::strerror(file.failure()));
        return kOutputFailed;
    }
    if (!file.to_stdout()) {
        const std::uint64_t count = recorded;
        dump::write_stdout("recorded " + std::to_string(count) +
                           (count == 1 ? " message to " : " messages to ") + file.name() + "\n");
    }
    return status;
}

PreparedVerb prepare_record(const Arguments& arguments) {
    return [options = read_options(arguments)](korvan::Cancellation& stop) {
        return run_record(options, stop);
    };
}

std::vector<Flag> record_flags() {
    std::vector<Flag> flags = selection_flags();
    for (Flag& flag : ending_flags(true)) {
        flags.push_back(std::move(flag));
    }
    return with_common_flags(std::move(flags));
}

}  // namespace

Verb record_verb() {
    return {
        "record",
        "write every message on the bus to a file, for replay or for scripts",
        "FILE [FLAGS]",
        "Subscribes without a filter and writes each message to FILE (- for standard output)\n"
        "as one JSON object a line, the form of listen --json: topic, source, dest, type,\n"
        "extra1, extra2, size, payload (hex, every byte) and received (UTC, to the microsecond).\n"
        "Texts are escaped as in the service's dump (\\xHH for a byte outside printable ASCII,\n"
        "\\\\ for a backslash), then quoted for JSON, so every byte survives. Each line is\n"
        "written whole as its message arrives. It reads as a subscriber does, so it misses\n"
        "nothing; one that cannot write fast enough holds the writers back as a slow subscriber\n"
        "would. Ends after --count messages (exit 0), at --timeout (exit 1), after --duration\n"
        "(exit 0), or when stopped, and then says how many it recorded.",
        "  korvan record capture.jsonl --to Gnss_Hardware_Service\n"
        "      everything addressed to the service, until Ctrl-C\n"
        "  korvan record - --duration 10 | jq -r .payload\n"
        "      the payloads of 10 s of traffic\n",
        record_flags(),
        true,
        prepare_record,
    };
}

}  // namespace cli
