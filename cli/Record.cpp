// korvan record: what spy sees, every field exact, as JSON lines in a file that replay (or a
// script) reads back.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "Dump.hpp"
#include "Output.hpp"
#include "Traffic.hpp"

namespace cli {
namespace {

// The capture file, written a whole line at a time so that a record stopped at any moment leaves
// only whole lines. The first failure is kept and the writing stops there; what that write got
// onto the disk (a full one takes part of a line) is cut off again.
class CaptureFile {
  public:
    explicit CaptureFile(const std::string& path)
        : path_(path), name_("'" + dump::escape_text(path) + "'") {
        if (path == "-") {
            return;
        }
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Past a file-size limit a write then fails (EFBIG) as on a full disk, instead of the
        // signal ending the record with half a line.
        signal(SIGXFSZ, SIG_IGN);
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
                if (done > 0 && ftruncate(fd_, whole_) != 0) {
                    write_stderr("korvan record: cannot cut the last line short of " + name_ +
                                 " back off: " + std::strerror(errno));
                }
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        whole_ += static_cast<off_t>(line.size());
        return true;
    }

    // 0, or the errno of the write that failed.
    int failure() const { return failure_; }

  private:
    std::string path_;
    std::string name_;
    int fd_ = -1;
    // The bytes of the whole lines written.
    off_t whole_ = 0;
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
        "extra1, extra2, size, payload (hex, every byte), received (UTC, to the microsecond),\n"
        "and as the bus says them: writer (its GUID, whose part before | is the participant's\n"
        "that peers and info show), written (the writer's clock, UTC) and sequence (the\n"
        "writer's count, from 1). Texts are escaped as in the\n"
        "service's dump (\\xHH for a byte outside printable ASCII, \\\\ for a backslash), then\n"
        "quoted for JSON, so every byte survives. Each line is written whole as its message\n"
        "arrives; when a write fails (a full disk), what it wrote of its line is cut off again,\n"
        "so the file holds whole lines only. It reads as a subscriber does, so it misses\n"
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
