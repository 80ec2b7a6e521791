// dump-bench: how fast the service dumps a payload to a file (dump::format_message and
// dump::write_stdout, as the service calls them), beside the naive iostream std::hex loop and
// the hex tools a user knows, xxd -p and od -An -tx1, run on the same bytes.
//
// Extra flag: --output-dir=DIR (default /tmp) for the dump files and the tools' input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include "Dump.hpp"

extern char** environ;

namespace {

std::string output_dir = "/tmp";

// A dump file is emptied once it holds this much, so a long run does not fill the disk.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

std::string path_in_output(const std::string& name) {
    return output_dir + "/" + name;
}

std::vector<std::uint8_t> payload_of(std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    std::uint32_t state = 0x12345678;
    for (auto& byte : payload) {
        // Varied bytes, so one- and two-digit values mix as in real payloads.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return payload;
}

// Points standard output at a file for the life of the object, so the service's own
// write_stdout is what gets timed; the benchmark's report goes to the real standard output.
class StdoutToFile {
  public:
    explicit StdoutToFile(const std::string& path)
        : file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
          saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(file_, STDOUT_FILENO);
    }

    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(file_);
    }

    void empty() {
        std::fflush(stdout);
        if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
            std::perror("cannot empty the dump file");
        }
    }

  private:
    int file_;
    int saved_;
};

void set_payload_counters(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["payload_bytes"] = static_cast<double>(size);
}

void dump_format_and_write(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = payload_of(size);
    StdoutToFile redirect(path_in_output("dump-bench-service.txt"));
    std::size_t written = 0;
    for (auto _ : state) {
        const std::string text =
            dump::format_message("Command", "Gnss_Service", "Gnss_Hardware_Service", "command",
                                 payload.data(), payload.size());
        dump::write_stdout(text);
        written += text.size();
        if (written > kMaxFileBytes) {
            state.PauseTiming();
            redirect.empty();
            written = 0;
            state.ResumeTiming();
        }
    }
    set_payload_counters(state, size);
}

void dump_format_only(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = payload_of(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dump::format_message("Command", "Gnss_Service",
                                                      "Gnss_Hardware_Service", "command",
                                                      payload.data(), payload.size()));
    }
    set_payload_counters(state, size);
}

// What one would write first: the same dump through an ofstream with std::hex.
void iostream_hex(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = payload_of(size);
    std::ofstream out(path_in_output("dump-bench-iostream.txt"), std::ios::trunc);
    out << std::uppercase;
    for (auto _ : state) {
        out << "Command received from Gnss_Service to Gnss_Hardware_Service\n"
            << "Type: command\n"
            << "Data (" << std::dec << size << " bytes): " << std::hex;
        for (std::size_t i = 0; i < size; ++i) {
            if (i > 0) {
                out << ", ";
            }
            out << static_cast<unsigned>(payload[i]);
        }
        out << std::endl;
        if (static_cast<std::size_t>(out.tellp()) > kMaxFileBytes) {
            state.PauseTiming();
            out.seekp(0);
            state.ResumeTiming();
        }
    }
    set_payload_counters(state, size);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// One run of a tool, from its start to its end, with the payload file as input.
bool run_tool(const std::vector<std::string>& command, const std::string& input,
              const std::string& output) {
    std::vector<char*> argv;
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return result == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void hex_tool(benchmark::State& state, const std::vector<std::string>& command,
              const std::string& name) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string input = path_in_output("dump-bench-" + name + ".in");
    const std::string output = path_in_output("dump-bench-" + name + ".txt");
    write_file(input, payload_of(size));
    for (auto _ : state) {
        if (!run_tool(command, input, output)) {
            state.SkipWithError((command[0] + " failed or is not installed").c_str());
            break;
        }
    }
    set_payload_counters(state, size);
}

void xxd_p(benchmark::State& state) {
    hex_tool(state, {"xxd", "-p"}, "xxd");
}

void od_tx1(benchmark::State& state) {
    hex_tool(state, {"od", "-An", "-tx1"}, "od");
}

// Wall-clock time, since the tools' work happens in other processes and a dump's in the kernel.
void payload_sizes(benchmark::internal::Benchmark* benchmark) {
    for (const std::int64_t size : {4, 1 << 10, 64 << 10, 1 << 20}) {
        benchmark->Arg(size);
    }
    benchmark->UseRealTime();
}

BENCHMARK(dump_format_and_write)->Apply(payload_sizes);
BENCHMARK(dump_format_only)->Apply(payload_sizes);
BENCHMARK(iostream_hex)->Apply(payload_sizes);
BENCHMARK(xxd_p)->Apply(payload_sizes);
BENCHMARK(od_tx1)->Apply(payload_sizes);

// Takes --output-dir=DIR out of the arguments before Google Benchmark reads them.
void take_own_flags(int& argc, char** argv) {
    const std::string flag = "--output-dir=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0) {
            output_dir = argv[i] + flag.size();
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    take_own_flags(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
