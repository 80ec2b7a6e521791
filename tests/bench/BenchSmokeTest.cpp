// Each benchmark program run once with tiny counts: it must finish in time, succeed, and write a
// CSV row with plausible figures for everything it was asked to measure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using test_support::Process;
using test_support::TestDomain;
using Row = std::map<std::string, std::string>;

// The loopback-only transports, so a smoke run's packets never leave the machine.
const std::vector<std::string> kEnvironment = {std::string("FASTRTPS_DEFAULT_PROFILES_FILE=") +
                                               LOOPBACK_PROFILE};

class ScratchDir {
  public:
    ScratchDir() {
        char pattern[] = "/tmp/bench-smoke-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }

    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs the program to its end; its exit status, or -1 if it did not end in time.
int run(const std::string& path, const std::vector<std::string>& args) {
    Process process(path, args, kEnvironment);
    // Drains its output, so a full pipe never holds it up.
    while (process.read_line(std::chrono::seconds(100))) {
    }
    const auto status = process.wait(std::chrono::seconds(5));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) {
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
            field = field.substr(1, field.size() - 2);
        }
        fields.push_back(field);
    }
    return fields;
}

// The data rows of a CSV file, each by column name; lines before the header are skipped.
std::vector<Row> read_csv(const std::string& path, const std::string& first_column) {
    std::ifstream in(path);
    std::vector<std::string> header;
    std::vector<Row> rows;
    for (std::string line; std::getline(in, line);) {
        const auto fields = split_csv_line(line);
        if (header.empty()) {
            if (!fields.empty() && fields[0] == first_column) {
                header = fields;
            }
            continue;
        }
        Row row;
        for (std::size_t i = 0; i < fields.size() && i < header.size(); ++i) {
            row[header[i]] = fields[i];
        }
        rows.push_back(row);
    }
    return rows;
}

double number(const Row& row, const std::string& column) {
    const auto found = row.find(column);
    return found == row.end() || found->second.empty() ? -1 : std::stod(found->second);
}

struct BusProgram {
    const char* path;
    const char* system;
};

void PrintTo(const BusProgram& program, std::ostream* out) {
    *out << program.system;
}

class BusBenchmark : public ::testing::TestWithParam<BusProgram> {
  protected:
    std::vector<Row> run_mode(const std::vector<std::string>& args, const std::string& csv_name) {
        std::vector<std::string> full = args;
        full.insert(full.end(),
                    {"--domain", std::to_string(domain_.id()), "--csv", scratch_.file(csv_name)});
        EXPECT_EQ(run(GetParam().path, full), 0);
        return read_csv(scratch_.file(csv_name), "system");
    }

    TestDomain domain_;
    ScratchDir scratch_;
};

TEST_P(BusBenchmark, RoundTripMeasuresEverySize) {
    const auto rows = run_mode({"roundtrip", "--sizes", "4,64K", "--count", "20", "--seconds", "2"},
                               "roundtrip.csv");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("system"), GetParam().system);
        EXPECT_EQ(number(row, "round_trips"), 20);
        EXPECT_GT(number(row, "median_us"), 0);
        EXPECT_GE(number(row, "p99_us"), number(row, "median_us"));
    }
    EXPECT_EQ(rows[1].at("payload_bytes"), "65536");
}

TEST_P(BusBenchmark, ThroughputLosesNothing) {
    const auto rows =
        run_mode({"throughput", "--sizes", "4,1K", "--seconds", "0.5"}, "throughput.csv");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_GT(number(row, "messages"), 0);
        EXPECT_GT(number(row, "messages_per_s"), 0);
        EXPECT_EQ(row.at("lost"), "0");
        EXPECT_EQ(row.at("out_of_order"), "0");
        // Both ends do work for every message, so a zero is a process whose CPU went unread.
        EXPECT_GT(number(row, "sender_cpu_us_per_message"), 0);
        EXPECT_GT(number(row, "receiver_cpu_us_per_message"), 0);
    }
}

// Enough messages that the subscriber's CPU per message is not its fixed costs (the greeting
// that ends each size, the delivery thread staying awake after it) spread over a handful: the
// benchmark skips a size whose extrapolated cost is too high, and would then report nothing.
TEST_P(BusBenchmark, PublishCostCoversEveryFilter) {
    const auto rows = run_mode({"publish-cost", "--sizes", "4,1K", "--filters", "none,ours,sql",
                                "--count", "100", "--seconds", "0.5"},
                               "publish_cost.csv");
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& row : rows) {
        EXPECT_GT(number(row, "publishes"), 0) << row.at("subscriber_filter");
        EXPECT_GT(number(row, "median_us"), 0) << row.at("subscriber_filter");
    }
}

TEST_P(BusBenchmark, UnaddressedFloodMeasuresTheBystander) {
    const auto rows =
        run_mode({"unaddressed", "--rate", "500", "--seconds", "0.5"}, "unaddressed.csv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(number(rows[0], "messages"), 0);
    EXPECT_GE(number(rows[0], "bystander_cpu_us_per_message"), 0);
    EXPECT_GT(number(rows[0], "addressee_cpu_us_per_message"), 0);
}

// Fewer messages than the writer's history holds never wait for an acknowledgement, so this
// completes on every system; the benchmark's point is the larger count.
TEST_P(BusBenchmark, HandlerBurstCountsWhatCame) {
    const auto rows =
        run_mode({"handler-burst", "--count", "50", "--seconds", "30"}, "handler.csv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("received"), "50");
    EXPECT_EQ(rows[0].at("completed"), "yes");
}

INSTANTIATE_TEST_SUITE_P(Systems, BusBenchmark,
                         ::testing::Values(BusProgram{KORVAN_PERF_PATH, "korvan"},
                                           BusProgram{RAWDDS_PERF_PATH, "fastdds"}),
                         [](const auto& info) { return std::string(info.param.system); });

TEST(BusBenchmarkArguments, RefusesTheServiceDomain) {
    EXPECT_EQ(run(KORVAN_PERF_PATH, {"roundtrip", "--domain", "0", "--count", "1"}), 1);
}

// The flood ends only once the addressee, reached in its own partition, has answered behind it,
// and the bystander too, in its own.
TEST(PartitionPrototype, FloodReachesTheAddresseeInItsPartition) {
    TestDomain domain;
    ScratchDir scratch;
    ASSERT_EQ(run(RAWDDS_PERF_PATH,
                  {"unaddressed", "--domain", std::to_string(domain.id()), "--rate", "500",
                   "--seconds", "0.5", "--partitions", "1", "--csv", scratch.file("u.csv")}),
              0);
    const auto rows = read_csv(scratch.file("u.csv"), "system");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(number(rows[0], "messages"), 0);
}

TEST(PartitionPrototype, KorvanRefusesIt) {
    TestDomain domain;
    EXPECT_EQ(run(KORVAN_PERF_PATH, {"unaddressed", "--domain", std::to_string(domain.id()),
                                     "--seconds", "0.5", "--partitions", "1"}),
              1);
}

struct Discovery {
    const char* system;
    bool server;
};

void PrintTo(const Discovery& discovery, std::ostream* out) {
    *out << discovery.system;
}

class ScaleBenchmark : public ::testing::TestWithParam<Discovery> {};

TEST_P(ScaleBenchmark, MeasuresEveryCount) {
    TestDomain domain;
    ScratchDir scratch;
    std::vector<std::string> args = {
        "--korvan", KORVAN_CLI_PATH,   "--domain", std::to_string(domain.id()), "--peers",
        "1,3",      "--idle-seconds",  "0.3",      "--settle-seconds",          "0.3",
        "--system", GetParam().system, "--csv",    scratch.file("scale.csv")};
    if (GetParam().server) {
        if (::access("/usr/bin/fast-discovery-server", X_OK) != 0) {
            GTEST_SKIP() << "fast-discovery-server is not installed (Debian: fastdds-tools)";
        }
        // A port of the test's own domain, so that concurrent runs never share a server.
        args.insert(args.end(), {"--discovery-server", std::to_string(21000 + domain.id())});
    }
    ASSERT_EQ(run(SCALE_PERF_PATH, args), 0);
    const auto rows = read_csv(scratch.file("scale.csv"), "system");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_GT(number(row, "all_matched_ms"), 0) << row.at("peers");
        EXPECT_GT(number(row, "joiner_ms"), 0) << row.at("peers");
        EXPECT_GT(number(row, "rss_mib"), 0) << row.at("peers");
        EXPECT_GE(number(row, "idle_cpu_ms_per_s"), 0) << row.at("peers");
    }
    EXPECT_EQ(rows[1].at("peers"), "3");
}

INSTANTIATE_TEST_SUITE_P(Discoveries, ScaleBenchmark,
                         ::testing::Values(Discovery{"multicast", false},
                                           Discovery{"server", true}),
                         [](const auto& info) { return std::string(info.param.system); });

TEST(DumpBenchmark, ReportsEveryWayOfDumpingAtEverySize) {
#ifndef DUMP_BENCH_PATH
    GTEST_SKIP() << "dump-bench is not built (Google Benchmark missing)";
#else
    ScratchDir scratch;
    ASSERT_EQ(run(DUMP_BENCH_PATH,
                  {"--benchmark_min_time=0.001", "--output-dir=" + scratch.file(""),
                   "--benchmark_out=" + scratch.file("dump.csv"), "--benchmark_out_format=csv"}),
              0);
    std::map<std::string, int> sizes_seen;
    for (const auto& row : read_csv(scratch.file("dump.csv"), "name")) {
        EXPECT_EQ(row.count("error_occurred") ? row.at("error_occurred") : "", "")
            << row.at("name");
        EXPECT_GT(number(row, "bytes_per_second"), 0) << row.at("name");
        ++sizes_seen[row.at("name").substr(0, row.at("name").find('/'))];
    }
    const std::map<std::string, int> expected = {{"dump_format_and_write", 4},
                                                 {"dump_format_only", 4},
                                                 {"iostream_hex", 4},
                                                 {"xxd_p", 4},
                                                 {"od_tx1", 4}};
    EXPECT_EQ(sizes_seen, expected);
#endif
}

TEST(ServiceBenchmark, MeasuresStartIdleAndFlood) {
    TestDomain domain(0);
    ScratchDir scratch;
    ASSERT_EQ(run(SERVICE_PERF_PATH, {"--service", SERVICE_PATH, "--korvan-perf", KORVAN_PERF_PATH,
                                      "--idle-seconds", "1", "--flood-seconds", "1", "--rate",
                                      "2000", "--csv", scratch.file("service.csv")}),
              0);
    Row figures;
    for (const auto& row : read_csv(scratch.file("service.csv"), "metric")) {
        figures[row.at("metric")] = row.at("value");
    }
    for (const char* figure : {"startup_to_first_command", "idle_max_rss", "flood_max_rss"}) {
        EXPECT_GT(number(figures, figure), 0) << figure;
    }
    for (const char* figure : {"idle_cpu_ms_per_s", "flood_cpu_ms_per_s"}) {
        EXPECT_GE(number(figures, figure), 0) << figure;
    }
    // A smoke run checks that the flood flowed, not how fast: that is the benchmark's figure, and
    // beside the key-making and secured-bus tests on two cores it once managed 49 messages/s of
    // the 2000 asked. Every figure of the run goes with a failure.
    std::string all;
    for (const auto& [metric, value] : figures) all += "\n" + metric + " = " + value;
    EXPECT_GT(number(figures, "flood_rate_achieved"), 0) << all;
}

}  // namespace
