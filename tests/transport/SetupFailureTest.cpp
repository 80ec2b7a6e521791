// What korvan does when the bus cannot be set up as asked: a profile it cannot use, too few file
// descriptors, a /dev/shm too small or full. Each must end in one line that names the cause and
// a clean exit, or in a working bus; never in defaults nobody chose, a deaf participant or a
// SIGBUS.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Lines.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TestDomain;
namespace fs = std::filesystem;

const std::string kProfiles = PROFILES_DIR;
constexpr int kBusFailure = 3;

struct Finished {
    int status = -1;  // as a shell shows it; -1 when it had to be killed
    std::vector<std::string> lines;

    bool has(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.find(text) != std::string::npos; });
    }
    std::string all() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
};

// Runs `script` with /bin/sh, $KORVAN naming the program and its standard error joined to its
// output, to its end.
Finished run_script(const std::string& script, const std::vector<std::string>& env = {},
                    std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> environment = {std::string("KORVAN=") + KORVAN_PATH};
    environment.insert(environment.end(), env.begin(), env.end());
    Process process("/bin/sh", {"-c", "exec 2>&1; " + script}, environment);
    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()));
    };
    while (auto line = process.read_line(left())) finished.lines.push_back(*line);
    if (const auto status = process.wait(left())) {
        finished.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
    return finished;
}

// A folder of its own for a test, removed afterwards.
class Scratch {
  public:
    Scratch() {
        char name[] = "/tmp/korvan-transport-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~Scratch() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

struct ProfileCase {
    std::string name;
    // FASTRTPS_DEFAULT_PROFILES_FILE, relative to the scratch folder ("" leaves it unset).
    std::string named_file;
    // Copied into the scratch folder, which is korvan's working directory, as
    // DEFAULT_FASTRTPS_PROFILES.xml ("" for none).
    std::string default_file;
    std::string reported_file;
    std::string reason;
};

void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.name;
}

class ProfileFaults : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileFaults, EveryVerbFailsWithTheFileAndTheReasonAndNeverJoins) {
    const ProfileCase& c = GetParam();
    TestDomain domain;
    Scratch scratch;
    fs::create_directory(scratch.path() + "/a-folder");
    if (!c.default_file.empty()) {
        fs::copy_file(kProfiles + "/" + c.default_file,
                      scratch.path() + "/DEFAULT_FASTRTPS_PROFILES.xml");
    }
    std::vector<std::string> env;
    if (!c.named_file.empty()) env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + c.named_file);
    const std::string on = " --domain " + std::to_string(domain.id());
    for (const std::string verb :
         {"peers", "listen --as x --timeout 10", "spy", "send --to x --timeout 10 01"}) {
        const Finished run =
            run_script("cd '" + scratch.path() + "' && exec \"$KORVAN\" " + verb + on, env);
        EXPECT_EQ(run.status, kBusFailure) << verb << "\n" << run.all();
        ASSERT_EQ(run.lines.size(), 1u) << verb << "\n" << run.all();
        EXPECT_TRUE(run.has("cannot use the Fast DDS profile " + c.reported_file + ": "))
            << verb << "\n"
            << run.all();
        EXPECT_TRUE(run.has(c.reason)) << verb << "\n" << run.all();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileFaults,
    ::testing::Values(ProfileCase{"Malformed", kProfiles + "/malformed.xml", "",
                                  kProfiles + "/malformed.xml",
                                  "not well-formed XML: Error=XML_ERROR_MISMATCHED_ELEMENT"},
                      ProfileCase{"MalformedDefaultFile", "", "malformed.xml",
                                  "DEFAULT_FASTRTPS_PROFILES.xml", "not well-formed XML"},
                      ProfileCase{"UnknownTransport", kProfiles + "/unknown-transport.xml", "",
                                  kProfiles + "/unknown-transport.xml",
                                  "Transport Node not found. Given ID: no_such_transport"},
                      ProfileCase{"UnknownTransportInDefaultFile", "", "unknown-transport.xml",
                                  "DEFAULT_FASTRTPS_PROFILES.xml", "no_such_transport"},
                      ProfileCase{"NamedFileMissing", "/nonexistent/profile.xml", "",
                                  "/nonexistent/profile.xml", "No such file or directory"},
                      ProfileCase{"NamedFileIsAFolder", "a-folder", "", "a-folder",
                                  "not well-formed XML: Error=XML_ERROR_FILE_READ_ERROR"},
                      // A good default file does not excuse a bad named one: Fast DDS reads both.
                      ProfileCase{"GoodDefaultFileBadNamedOne",
                                  kProfiles + "/unknown-transport.xml", "shared-memory.xml",
                                  kProfiles + "/unknown-transport.xml", "no_such_transport"}),
    case_name<ProfileCase>);

// Short of descriptors, Fast DDS 2.9 made a participant that said "joined", showed in peers and
// heard nothing, while it logged an error for every read it tried.
TEST(DescriptorLimit, TooFewDescriptorsFailCleanlyWithTheCauseAndEnoughStillWork) {
    TestDomain domain;
    const std::string on = " --domain " + std::to_string(domain.id());
    for (const std::string verb : {"listen --as x --timeout 5", "peers", "send --to x 01"}) {
        const Finished run = run_script("ulimit -n 16 && exec \"$KORVAN\" " + verb + on, {}, 20s);
        EXPECT_EQ(run.status, kBusFailure) << verb << "\n" << run.all();
        EXPECT_TRUE(run.has("too few file descriptors:")) << verb << "\n" << run.all();
        EXPECT_TRUE(run.has("of a limit of 16 (ulimit -n)")) << verb << "\n" << run.all();
        EXPECT_FALSE(run.has("joined")) << verb << "\n" << run.all();
        EXPECT_LE(run.lines.size(), 2u) << verb << "\n" << run.all();
    }
    // A limit a small deployment might set still leaves room.
    const Finished run = run_script(
        "ulimit -n 128 && { timeout 20 \"$KORVAN\" listen --as x --count 1 --timeout 15" + on +
        " & } && \"$KORVAN\" send --to x --timeout 15" + on + " 01 02 && wait $!");
    EXPECT_EQ(run.status, 0) << run.all();
    EXPECT_TRUE(run.has("Data (2 bytes): 1, 2")) << run.all();
}

struct ShmCase {
    std::string name;
    std::string profile;  // "" for Korvan's default transport
    std::string tmpfs_size;
    bool filled;
    int status;
    std::string line;  // a line korvan must print, "" for none
};

void PrintTo(const ShmCase& c, std::ostream* out) {
    *out << c.name;
}

class SmallShm : public ::testing::TestWithParam<ShmCase> {};

// Each case has a /dev/shm of its own, a tmpfs of the given size in a mount namespace of its
// own, shared by a listener and a sender.
TEST_P(SmallShm, NoSigbusButOneLineAndAWorkingBusOrACleanFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs on /dev/shm needs root";
    const ShmCase& c = GetParam();
    TestDomain domain;
    const std::string on = " --domain " + std::to_string(domain.id()) + " --timeout 15";
    std::string script =
        "mount -t tmpfs -o size=" + c.tmpfs_size + " korvan-shm /dev/shm || exit 99; ";
    if (c.filled) script += "cat /dev/zero > /dev/shm/filler 2>/dev/null; ";
    // --verbose: korvan shows the bus layer's lines only when asked.
    script += "{ timeout 20 \"$KORVAN\" listen --verbose --as x --count 1" + on + " & } ; " +
              "\"$KORVAN\" send --verbose --to x" + on + " 01 02; sent=$?; wait $!; listened=$?; " +
              "echo \"status $sent $listened\"";
    std::vector<std::string> env;
    if (!c.profile.empty())
        env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + kProfiles + "/" + c.profile);
    const Finished run = run_script(
        "exec unshare --mount --propagation private /bin/sh -c '" + script + "'", env, 40s);
    const std::string expected =
        "status " + std::to_string(c.status) + " " + std::to_string(c.status);
    EXPECT_TRUE(run.has(expected)) << run.all();
    if (c.status == 0) {
        EXPECT_TRUE(run.has("Data (2 bytes): 1, 2")) << run.all();
    }
    if (!c.line.empty()) {
        const auto lines = std::count_if(run.lines.begin(), run.lines.end(), [&](const auto& l) {
            return l.find(c.line) != std::string::npos;
        });
        // One from each of the two programs; a failure is also korvan's own last word.
        EXPECT_EQ(lines, c.status == 0 ? 2 : 4) << run.all();
    } else {
        EXPECT_FALSE(run.has("shared memory")) << run.all();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmallShm,
    ::testing::Values(
        ShmCase{"DefaultTransportTinyShm", "", "1m", false, 0, ""},
        ShmCase{"DefaultTransportFullShm", "", "16m", true, 0, ""},
        ShmCase{"SharedMemoryProfileTinyShm", "shared-memory.xml", "1m", false, 0,
                "shared memory left out (/dev/shm has 1024 KiB free and a participant needs "
                "about"},
        ShmCase{"SharedMemoryProfileFullShm", "shared-memory.xml", "16m", true, 0,
                "shared memory left out (/dev/shm has 0 KiB free"},
        ShmCase{"SharedMemoryOnlyProfileTinyShm", "shared-memory-only.xml", "1m", false,
                kBusFailure, "cannot use shared memory, the only transport the profile names"}),
    case_name<ShmCase>);

}  // namespace
