// A secured bus as an operator builds it: keys from scripts/make-bus-keys, the service and
// korvan run with the profiles it writes, in real processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Namespace.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Process;
using test_support::TestDomain;

// Runs the program with its standard error into its output, so a test reads both.
std::unique_ptr<Process> start(const std::string& path, std::vector<std::string> args,
                               const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", path});
    return std::make_unique<Process>("/bin/sh", args, env);
}

struct Outcome {
    int status = -1;  // the wait status
    std::string output;
};

Outcome run(const std::string& path, std::vector<std::string> args,
            const std::vector<std::string>& env = {}) {
    auto process = start(path, std::move(args), env);
    Outcome outcome;
    while (auto line = process->read_line(45s)) {
        outcome.output += *line + "\n";
    }
    outcome.status = process->wait(30s).value_or(-1);
    return outcome;
}

bool exited_with(const Outcome& outcome, int code) {
    return WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == code;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korvan-security-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A bus's keys, made by the project's command from a table.
class Pki {
  public:
    Pki(std::uint32_t domain, const std::string& identities) {
        write_file(dir_.path() / "bus.table",
                   "domain " + std::to_string(domain) + "\n" + identities);
        const Outcome made = make((dir_.path() / "bus.table").string(), out().string());
        if (!exited_with(made, 0)) {
            ADD_FAILURE() << "make-bus-keys failed: " << made.output;
        }
    }

    static Outcome make(const std::string& table, const std::string& out,
                        const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = options;
        args.push_back(table);
        args.push_back(out);
        return run(MAKE_BUS_KEYS, args);
    }

    fs::path out() const { return dir_.path() / "keys"; }
    fs::path folder(const std::string& identity) const { return out() / identity; }
    std::string profile(const std::string& identity) const {
        return (folder(identity) / "profile.xml").string();
    }
    const fs::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
};

const std::string kTwoServices =
    "identity Gnss_Hardware_Service publish Command,Telemetry subscribe Command,Telemetry\n"
    "identity Gnss_Service publish Command,Telemetry subscribe Command,Telemetry\n"
    "identity Monitor subscribe Telemetry\n"
    "identity Outcast publish Command subscribe Command\n"
    // Allowed to publish Command as itself; its name is as long as Gnss_Service, so the forging
    // peer can rewrite one into the other in its announcement.
    "identity Fake_Service publish Command\n";

// The forging peer, as `name` with `profile`, sends `hex` on Command from `source` to `dest`;
// with `claim`, its announcement names that certificate instead of its own.
Outcome forge(const std::string& profile, std::uint32_t domain, const std::string& name,
              const std::string& claim, const std::string& source, const std::string& dest,
              const std::string& hex, int match_seconds = 20) {
    std::vector<std::string> args = {"--profile",       profile,
                                     "--domain",        std::to_string(domain),
                                     "--name",          name,
                                     "--source",        source,
                                     "--dest",          dest,
                                     "--hex",           hex,
                                     "--match-timeout", std::to_string(match_seconds)};
    if (!claim.empty()) {
        args.insert(args.end(), {"--claim", "Fake_Service=" + claim});
    }
    return run(FORGING_PEER_PATH, args);
}

class SecuredBus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root, to run the peers in a network namespace of their own";
        }
    }

    std::string domain_text() const { return std::to_string(domain.id()); }

    // korvan listen as `name`, ready once its subscriptions are made.
    std::unique_ptr<Process> listen(const std::string& name, const std::string& profile,
                                    std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"listen",   "--as",        name,
                                         "--domain", domain_text(), "--verbose"};
        if (!profile.empty()) {
            args.insert(args.end(), {"--profile", profile});
        }
        args.insert(args.end(), more.begin(), more.end());
        auto listener = start(KORVAN_PATH, args);
        EXPECT_TRUE(listener->wait_for_line_containing("subscription on Telemetry", 20s));
        return listener;
    }

    Outcome send(const std::string& profile, const std::string& from, const std::string& to,
                 std::vector<std::string> more) {
        std::vector<std::string> args = {"send", "--to",     to,           "--from",
                                         from,   "--domain", domain_text()};
        // On a starved machine a handshake and its repairs take seconds; what is checked here is
        // what arrives, not how soon.
        if (std::find(more.begin(), more.end(), "--timeout") == more.end()) {
            args.insert(args.end(), {"--timeout", "30"});
        }
        if (!profile.empty()) {
            args.insert(args.end(), {"--profile", profile});
        }
        args.insert(args.end(), more.begin(), more.end());
        return run(KORVAN_PATH, args);
    }

    TestDomain domain;
    Pki pki{domain.id(), kTwoServices};
};

// --- the command that makes the keys ---

TEST(MakeBusKeys, RefusesWhatFastDdsWouldRejectWithoutAReason) {
    struct Case {
        std::string table;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"identity A\n", "must be an absolute path"},
        {"identity Bad,Name\n", "cannot be an identity"},
        {"identity CN=x\n", "cannot be an identity"},
        {"identity " + std::string(65, 'n') + "\n", "longer than the 64"},
        {"identity A\nidentity A\n", "listed twice"},
        {"identity ca\n", "the authority's folder"},
        {"identity A publish\n", "needs a topic list"},
        {"identity A publish Com,mand! \n", "is not a topic name"},
        {"identity A read Command\n", "expected publish or subscribe"},
        {"domain 233\nidentity A\n", "from 0 to 232"},
        {"country Germany\nidentity A\n", "two capital letters"},
        {"organization Acme, Inc\nidentity A\n", "organization must be"},
        {"protection none\nidentity A\n", "encrypt or sign"},
        {"colour blue\nidentity A\n", "unknown setting"},
        {"# nobody\n", "names no identity"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "table", c.table);
        // The install folder matters only to the first case: every other is refused before.
        const Outcome made =
            Pki::make((dir.path() / "table").string(), (dir.path() / "out").string(),
                      {"--install-dir", &c == &cases[0] ? "relative" : "/keys"});
        EXPECT_TRUE(exited_with(made, 2)) << c.table << made.output;
        EXPECT_NE(made.output.find(c.says), std::string::npos) << c.table << made.output;
        EXPECT_FALSE(fs::exists(dir.path() / "out" / "ca")) << c.table;
    }
}

TEST(MakeBusKeys, KeysArePrivateAndProfilesNameAbsoluteFileUris) {
    TempDir dir;
    write_file(dir.path() / "table",
               "identity Gnss_Hardware_Service publish Command\nidentity Gnss_Service\n");
    const Outcome made = Pki::make((dir.path() / "table").string(), (dir.path() / "out").string(),
                                   {"--install-dir", "/opt/bus/", "--install-dir",
                                    "Gnss_Hardware_Service=/etc/gnss-hardware-service/"});
    ASSERT_TRUE(exited_with(made, 0)) << made.output;
    for (const auto& key :
         {dir.path() / "out/ca/ca.key", dir.path() / "out/Gnss_Service/key.pem"}) {
        struct stat info {};
        ASSERT_EQ(::stat(key.c_str(), &info), 0) << key;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
    }
    for (const auto& [identity, folder] :
         {std::pair<std::string, std::string>{"Gnss_Service", "file:///opt/bus/Gnss_Service/"},
          {"Gnss_Hardware_Service", "file:///etc/gnss-hardware-service/"}}) {
        const std::string profile = read_file(dir.path() / "out" / identity / "profile.xml");
        const std::regex uri("<value>(file:[^<]*)</value>");
        int uris = 0;
        for (auto it = std::sregex_iterator(profile.begin(), profile.end(), uri);
             it != std::sregex_iterator(); ++it, ++uris) {
            const std::string value = (*it)[1];
            EXPECT_EQ(value.rfind(folder, 0), 0u) << value;
            EXPECT_EQ(value.find('/', folder.size()), std::string::npos) << value;
        }
        EXPECT_EQ(uris, 6) << identity;
        EXPECT_EQ(profile.find("ca.key"), std::string::npos) << "names the authority's key";
    }
}

// A second run keeps the authority and every identity's key, so that a peer added later is
// trusted by the peers already running.
TEST(MakeBusKeys, ARunAgainKeepsTheAuthorityAndTheKeys) {
    TempDir dir;
    const std::string table = (dir.path() / "table").string();
    const std::string out = (dir.path() / "out").string();
    write_file(table, "identity A\n");
    ASSERT_TRUE(exited_with(Pki::make(table, out), 0));
    const std::string ca = read_file(dir.path() / "out/ca/ca.pem");
    const std::string key = read_file(dir.path() / "out/A/key.pem");
    write_file(table, "identity A\nidentity B\n");
    ASSERT_TRUE(exited_with(Pki::make(table, out), 0));
    EXPECT_EQ(read_file(dir.path() / "out/ca/ca.pem"), ca);
    EXPECT_EQ(read_file(dir.path() / "out/A/key.pem"), key);
    EXPECT_TRUE(fs::exists(dir.path() / "out/B/cert.pem"));
}

// --- peers on a secured bus ---

TEST_F(SecuredBus, AuthenticatedPeersExchangeBothWays) {
    auto service = listen("Gnss_Service", pki.profile("Gnss_Service"));
    auto hardware = listen("Gnss_Hardware_Service", pki.profile("Gnss_Hardware_Service"));
    // Each announces the other only once authorized, with its certificate's name.
    EXPECT_TRUE(service->wait_for_line_containing(
        "discovered participant Gnss_Hardware_Service (certificate Gnss_Hardware_Service)", 20s));
    EXPECT_TRUE(hardware->wait_for_line_containing(
        "discovered participant Gnss_Service (certificate Gnss_Service)", 20s));
    // Both listeners subscribe to both topics.
    const Outcome command = send(pki.profile("Gnss_Hardware_Service"), "Gnss_Hardware_Service",
                                 "Gnss_Service", {"--wait-peers", "2", "--verbose", "01", "0A"});
    ASSERT_TRUE(exited_with(command, 0)) << command.output;
    const Outcome telemetry =
        send(pki.profile("Gnss_Service"), "Gnss_Service", "Gnss_Hardware_Service",
             {"--wait-peers", "2", "--verbose", "--topic", "Telemetry", "FF"});
    ASSERT_TRUE(exited_with(telemetry, 0)) << telemetry.output;
    EXPECT_TRUE(service->wait_for_line_containing("Data (2 bytes): 1, A", 20s));
    EXPECT_TRUE(hardware->wait_for_line_containing("Data (1 bytes): FF", 20s));
}

// Each refused as the governance and permissions say: the first two never match a subscriber;
// the last two cannot even make the publisher the grant does not give them.
TEST_F(SecuredBus, PeersTheBusDoesNotAdmitAreRefused) {
    Pki foreign(domain.id(), "identity Gnss_Hardware_Service publish Command\n");
    // The table without Outcast, made again: Outcast keeps its key and certificate, which still
    // verify, but the permissions it is given now grant it nothing. (The documents it held
    // before stay valid until they expire: taking a peer out means taking its folder too.)
    write_file(pki.dir() / "bus.table",
               "domain " + domain_text() + "\n" +
                   kTwoServices.substr(0, kTwoServices.find("identity Outcast")));
    ASSERT_TRUE(exited_with(Pki::make((pki.dir() / "bus.table").string(), pki.out().string()), 0));
    fs::copy_file(pki.folder("Gnss_Service") / "permissions.p7s",
                  pki.folder("Outcast") / "permissions.p7s", fs::copy_options::overwrite_existing);

    auto service = listen("Gnss_Service", pki.profile("Gnss_Service"));
    struct Case {
        const char* who;
        std::string profile;
        const char* from;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"unsecured", "", "Gnss_Hardware_Service", 1, "did not match"},
        {"another authority's", foreign.profile("Gnss_Hardware_Service"), "Gnss_Hardware_Service",
         1, "did not match"},
        {"subscribe-only", pki.profile("Monitor"), "Monitor", 3,
         "cannot create a publisher on Command"},
        {"left out of the permissions", pki.profile("Outcast"), "Outcast", 3,
         "the permissions grant nothing to this participant's certificate"},
    };
    for (const auto& c : cases) {
        const Outcome sent = send(c.profile, c.from, "Gnss_Service", {"--timeout", "3", "66"});
        EXPECT_TRUE(exited_with(sent, c.status)) << c.who << ": " << sent.output;
        EXPECT_NE(sent.output.find(c.says), std::string::npos) << c.who << ": " << sent.output;
    }
    // The unsecured peer was seen and named as refused; nothing it or the others sent arrived,
    // which the sentinel, sent after them all, shows.
    ASSERT_TRUE(exited_with(
        send(pki.profile("Gnss_Hardware_Service"), "Gnss_Hardware_Service", "Gnss_Service", {"77"}),
        0));
    bool refused_unsecured = false;
    std::string said;
    for (auto line = service->read_line(20s); line; line = service->read_line(20s)) {
        said += *line + "\n";
        EXPECT_EQ(line->find("Data (1 bytes): 66"), std::string::npos) << *line;
        if (line->find("it has no certificate (an unsecured participant)") != std::string::npos) {
            refused_unsecured = true;
        }
        if (line->find("Data (1 bytes): 77") != std::string::npos) {
            break;
        }
    }
    EXPECT_TRUE(refused_unsecured) << "the service said:\n" << said;

    // Discovery hears of an unsecured participant too; the bus's graph leaves it out.
    auto intruder = listen("Intruder", "");
    const Outcome peers = run(KORVAN_PATH, {"peers", "--domain", domain_text(), "--profile",
                                            pki.profile("Gnss_Hardware_Service"), "--wait", "3"});
    EXPECT_TRUE(exited_with(peers, 0)) << peers.output;
    EXPECT_NE(peers.output.find("Gnss_Service "), std::string::npos) << peers.output;
    EXPECT_EQ(peers.output.find("Intruder"), std::string::npos) << peers.output;
}

// An authenticated peer holding one certificate claims another service's name as its source.
TEST_F(SecuredBus, AForgedSourceIsNeverHandedOn) {
    auto service = listen("Gnss_Service", pki.profile("Gnss_Service"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(exited_with(
            send(pki.profile("Gnss_Service"), "Gnss_Hardware_Service", "Gnss_Service", {"66"}), 0));
    }
    ASSERT_TRUE(exited_with(
        send(pki.profile("Gnss_Hardware_Service"), "Gnss_Hardware_Service", "Gnss_Service", {"77"}),
        0));
    int reports = 0;
    for (auto line = service->read_line(20s); line; line = service->read_line(20s)) {
        EXPECT_EQ(line->find("Data (1 bytes): 66"), std::string::npos) << *line;
        if (line->find("dropped a message on Command from certificate Gnss_Service claiming "
                       "source Gnss_Hardware_Service") != std::string::npos) {
            ++reports;
        }
        if (line->find("Data (1 bytes): 77") != std::string::npos) {
            break;
        }
    }
    EXPECT_EQ(reports, 1) << "the report is rate-limited to one line for the three";
}

// A peer that rewrites the certificate name it announces is refused under the name it proved; the
// same peer announcing its own name is a peer like any other.
TEST_F(SecuredBus, APeerIsNamedByWhatItsHandshakeProvedNotByWhatItAnnounced) {
    auto listener = listen("Gnss_Service", pki.profile("Gnss_Service"));
    const Outcome forged = forge(pki.profile("Fake_Service"), domain.id(), "Fake_Service",
                                 "Gnss_Service", "Gnss_Service", "Gnss_Service", "66");
    EXPECT_TRUE(exited_with(forged, 0)) << forged.output;
    EXPECT_TRUE(listener->wait_for_line_containing(
        "refused participant Fake_Service: it announced the certificate Gnss_Service, but its "
        "handshake proved the certificate Fake_Service",
        20s));
    const Outcome honest = forge(pki.profile("Fake_Service"), domain.id(), "Fake_Service", "",
                                 "Fake_Service", "Gnss_Service", "77");
    EXPECT_TRUE(exited_with(honest, 0)) << honest.output;
    bool named = false;
    for (auto line = listener->read_line(20s); line; line = listener->read_line(20s)) {
        EXPECT_EQ(line->find("Data (1 bytes): 66"), std::string::npos) << *line;
        EXPECT_EQ(line->find("received from Gnss_Service"), std::string::npos) << *line;
        named = named || *line == "Command received from Fake_Service to Gnss_Service";
        if (*line == "Data (1 bytes): 77") {
            break;
        }
    }
    EXPECT_TRUE(named);
}

// As ssh does: a key others may read can be copied, one they may write can be swapped.
TEST_F(SecuredBus, KeysOthersMayReadOrWriteAreRefusedUnlessAllowed) {
    const fs::path key = pki.folder("Gnss_Service") / "key.pem";
    struct Case {
        fs::perms mode;
        bool allowed;
        int status;
        const char* says;
    };
    const std::string allow = "KORVAN_ALLOW_UNPROTECTED_KEYS=1";
    for (const Case c :
         {Case{fs::perms(0644), false, 3,
               "is readable by others than its owner and group (mode 0644): chmod o-rwx it, or set "
               "KORVAN_ALLOW_UNPROTECTED_KEYS=1"},
          Case{fs::perms(0602), false, 3,
               "is writable by others than its owner and group (mode 0602)"},
          Case{fs::perms(0666), false, 3, "is readable and writable by others"},
          Case{fs::perms(0644), true, 0,
               "(mode 0644); starting anyway, as KORVAN_ALLOW_UNPROTECTED_KEYS=1 allows"},
          Case{fs::perms(0640), false, 0, "joined domain"}}) {
        fs::permissions(key, c.mode);
        const Outcome listened =
            run(KORVAN_PATH,
                {"listen", "--as", "Gnss_Service", "--domain", domain_text(), "--profile",
                 pki.profile("Gnss_Service"), "--verbose", "--timeout", "1"},
                c.allowed ? std::vector<std::string>{allow} : std::vector<std::string>{});
        // listen ends with 1 when its time is up with nothing received.
        EXPECT_TRUE(exited_with(listened, c.status == 0 ? 1 : c.status))
            << std::oct << static_cast<int>(c.mode) << ": " << listened.output;
        EXPECT_NE(listened.output.find(c.says), std::string::npos)
            << std::oct << static_cast<int>(c.mode) << ": " << listened.output;
    }
    fs::permissions(key, fs::perms(0600));

    // The authority's key, where make-bus-keys keeps it.
    const fs::path ca_key = pki.out() / "ca/ca.key";
    fs::permissions(ca_key, fs::perms(0604));
    const std::string table = (pki.dir() / "bus.table").string();
    const Outcome refused = Pki::make(table, pki.out().string());
    EXPECT_TRUE(exited_with(refused, 2)) << refused.output;
    EXPECT_NE(refused.output.find("the authority's key " + ca_key.string() +
                                  " may be read or written by others than its owner and group "
                                  "(mode 0604)"),
              std::string::npos)
        << refused.output;
    const Outcome allowed = run("/usr/bin/env", {allow, MAKE_BUS_KEYS, table, pki.out().string()});
    EXPECT_TRUE(exited_with(allowed, 0)) << allowed.output;
    fs::permissions(ca_key, fs::perms(0600));
}

// Each start's first message reaches the addressee, and the send says so only once the
// addressee has acknowledged it, though a subscriber matches before it holds the new sender's
// keys.
TEST_F(SecuredBus, TwentySecureStartsEachDeliverTheirFirstMessage) {
    auto service = listen("Gnss_Service", pki.profile("Gnss_Service"));
    for (int start = 1; start <= 20; ++start) {
        char payload[8];
        std::snprintf(payload, sizeof payload, "%02X", start);
        const auto began = std::chrono::steady_clock::now();
        const Outcome sent = send(pki.profile("Gnss_Hardware_Service"), "Gnss_Hardware_Service",
                                  "Gnss_Service", {"--verbose", payload});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        ASSERT_TRUE(exited_with(sent, 0))
            << "start " << start << ": korvan send took " << took.count() << " ms and said\n"
            << sent.output;
        const std::string expected =
            "Data (1 bytes): " + std::string(start < 16 ? payload + 1 : payload);
        EXPECT_TRUE(
            service->wait_for_line([&](const std::string& line) { return line == expected; }, 20s))
            << "start " << start << ": acknowledged but not dumped";
    }
}

// Fast DDS's profile for the peers, made to speak only UDP over loopback so that a capture on
// loopback sees all their traffic.
std::string udp_only(const std::string& profile) {
    std::string text = profile.empty() ? std::string(
                                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                             "<dds xmlns=\"http://www.eprosima.com/XMLSchemas/"
                                             "fastRTPS_Profiles\"><profiles><participant "
                                             "profile_name=\"open\" "
                                             "is_default_profile=\"true\"><rtps></rtps></"
                                             "participant></profiles></dds>\n")
                                       : read_file(profile);
    const std::string transports =
        "<transport_descriptors><transport_descriptor><transport_id>udp</transport_id><type>UDPv4</"
        "type><interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList></"
        "transport_descriptor></transport_descriptors>";
    text.replace(text.find("<profiles>"), 10, "<profiles>" + transports);
    text.replace(text.find("<rtps>"), 6,
                 "<rtps><userTransports><transport_id>udp</transport_id></userTransports>"
                 "<useBuiltinTransports>false</useBuiltinTransports>");
    return text;
}

bool captured_behind(const std::string& capture) {
    const std::string marker = "korvan-capture-sentinel";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard: nobody needs to listen
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
        ::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        std::this_thread::sleep_for(100ms);
        seen = read_file(capture).find(marker) != std::string::npos;
    }
    ::close(fd);
    return seen;
}

// Other tests run beside this one on loopback, some with peers that announce what this one
// looks for; RTPS gives each domain a port range of its own (7400 + 250 x domain, 250 ports),
// so the capture keeps to this domain's, and to the port of the datagram sent behind.
std::string udp_of_domain(std::uint32_t domain) {
    const std::uint32_t first = 7400 + 250 * domain;
    return "udp and (portrange " + std::to_string(first) + "-" + std::to_string(first + 249) +
           " or port 9)";
}

TEST_F(SecuredBus, NothingOfAMessageIsInClearOnTheWire) {
    const std::string payload = "5EC12E75EC12E75EC12E75EC12E7";
    const std::string type = "confidential-type-text";
    struct Case {
        const char* bus;
        bool secure;
    };
    for (const Case c : {Case{"open", false}, Case{"secured", true}}) {
        TempDir dir;
        const std::string receiver = (dir.path() / "receiver.xml").string();
        const std::string sender = (dir.path() / "sender.xml").string();
        write_file(receiver, udp_only(c.secure ? pki.profile("Gnss_Service") : ""));
        write_file(sender, udp_only(c.secure ? pki.profile("Gnss_Hardware_Service") : ""));
        const std::string capture = (dir.path() / "capture.pcap").string();
        auto tcpdump = start("tcpdump", {"-i", "lo", "--immediate-mode", "-U", "-w", capture,
                                         udp_of_domain(domain.id())});
        ASSERT_TRUE(tcpdump->wait_for_line_containing("listening on", 10s)) << "no tcpdump";

        auto service = listen("Gnss_Service", receiver);
        ASSERT_TRUE(exited_with(
            send(sender, "Gnss_Hardware_Service", "Gnss_Service", {"--type", type, payload}), 0));
        ASSERT_TRUE(service->wait_for_line_containing("Type: " + type, 20s)) << c.bus;
        // tcpdump writes packets in the order they came, so once a datagram sent after the
        // exchange is in the file, all of the exchange is.
        ASSERT_TRUE(captured_behind(capture)) << "the capture did not catch up";
        tcpdump->signal(SIGINT);
        tcpdump->wait(10s);

        const std::string wire = read_file(capture);
        std::string bytes;
        for (std::size_t i = 0; i < payload.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(payload.substr(i, 2), nullptr, 16));
        }
        EXPECT_EQ(wire.find(bytes) != std::string::npos, !c.secure) << c.bus << ": the payload";
        EXPECT_EQ(wire.find(type) != std::string::npos, !c.secure) << c.bus << ": the type text";
        // Neither bus tells the network the host, user or process of a participant.
        EXPECT_EQ(wire.find("fastdds.physical_data"), std::string::npos) << c.bus;
    }
}

// --- the service with a profile that Fast DDS would refuse without saying why ---

class MisconfiguredService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root, to run the service in a network namespace of its own";
        }
    }
    TestDomain domain{0};
    Pki pki{0, "identity Gnss_Hardware_Service publish Command subscribe Command\n"};
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_F(MisconfiguredService, EachTrapEndsTheServiceWithItsReason) {
    const fs::path folder = pki.folder("Gnss_Hardware_Service");
    const std::string profile = read_file(folder / "profile.xml");
    const std::string uri = "file://" + folder.string();
    const fs::path ca_key = pki.out() / "ca/ca.key";
    // An authority without digitalSignature, and permissions naming the subject as openssl
    // prints it, each signed as Fast DDS wants.
    const std::string bad = (pki.dir() / "bad").string();
    fs::create_directories(bad);
    ASSERT_TRUE(exited_with(
        run("/bin/sh",
            {"-c",
             "openssl req -x509 -new -key " + ca_key.string() +
                 " -days 30 -subj /CN=no-signing -addext keyUsage=critical,keyCertSign -out " +
                 bad +
                 "/ca.pem && sed 's#<subject_name>.*</subject_name>#<subject_name>C=DE,"
                 "O=Korvan Bus,CN=Gnss_Hardware_Service</subject_name>#' " +
                 pki.out().string() + "/permissions.xml > " + bad +
                 "/reversed.xml && openssl smime -sign -text -in " + bad + "/reversed.xml -out " +
                 bad + "/reversed.p7s -signer " + pki.out().string() + "/ca/ca.pem -inkey " +
                 ca_key.string()}),
        0));
    // Copies of the key that others may read, or write.
    for (const auto& [file, mode] :
         {std::pair<const char*, int>{"readable.pem", 0644}, {"writable.pem", 0602}}) {
        fs::copy_file(folder / "key.pem", fs::path(bad) / file);
        fs::permissions(fs::path(bad) / file, fs::perms(mode));
    }
    struct Case {
        const char* trap;
        std::string profile;
        const char* says;
        std::vector<std::string> env = {};
    };
    const Pki other_domain(5, "identity Gnss_Hardware_Service publish Command\n");
    const std::vector<Case> cases = {
        {"a file: URI",
         replaced(profile, uri + "/cert.pem", "file:" + folder.string() + "/cert.pem"),
         "Fast DDS reads only file:///absolute/path URIs"},
        {"an authority without digitalSignature",
         replaced(profile,
                  uri + "/ca.pem</value></property>\n            <property><name>dds.sec.auth",
                  "file://" + bad +
                      "/ca.pem</value></property>\n            <property><name>dds.sec.auth"),
         "lacks digitalSignature in its key usage"},
        {"the subject in openssl's order",
         replaced(profile, uri + "/permissions.p7s", "file://" + bad + "/reversed.p7s"),
         "names the certificate's attributes in another order; Fast DDS matches only "
         "CN=Gnss_Hardware_Service,O=Korvan Bus,C=DE"},
        {"an unsigned governance",
         replaced(profile, uri + "/governance.p7s",
                  "file://" + pki.out().string() + "/governance.xml"),
         "is not an S/MIME signed document"},
        {"a missing key", replaced(profile, uri + "/key.pem", uri + "/nowhere.pem"),
         "cannot read dds.sec.auth.builtin.PKI-DH.private_key"},
        {"keys made for another domain", read_file(other_domain.profile("Gnss_Hardware_Service")),
         "the governance has no rule for domain 0"},
        {"a key others may read",
         replaced(profile, uri + "/key.pem", "file://" + bad + "/readable.pem"),
         "is readable by others than its owner and group (mode 0644): chmod o-rwx it, or set "
         "KORVAN_ALLOW_UNPROTECTED_KEYS=1 to start anyway"},
        {"a key others may write",
         replaced(profile, uri + "/key.pem", "file://" + bad + "/writable.pem"),
         "is writable by others than its owner and group (mode 0602)"},
        {"a Discovery Server",
         profile,
         "a bus whose governance protects every RTPS message cannot use a Discovery Server",
         {"ROS_DISCOVERY_SERVER=127.0.0.1:11811"}},
    };
    for (const auto& c : cases) {
        const std::string path = (pki.dir() / "trap.xml").string();
        write_file(path, c.profile);
        std::vector<std::string> env = c.env;
        env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + path);
        const Outcome ended = run(SERVICE_PATH, {}, env);
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) != 0)
            << c.trap << ": status " << ended.status << "\n"
            << ended.output;
        EXPECT_NE(ended.output.find("cannot join domain 0 as Gnss_Hardware_Service: "),
                  std::string::npos)
            << c.trap << ": " << ended.output;
        EXPECT_NE(ended.output.find(c.says), std::string::npos) << c.trap << ": " << ended.output;
    }
}

// --- the service itself on a secured bus ---

class ServiceOnASecuredBus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root, to run the service in a network namespace of its own";
        }
    }

    Outcome send(const std::string& identity, const std::string& from,
                 const std::vector<std::string>& bytes) {
        std::vector<std::string> args = {"send", "--to",      "Gnss_Hardware_Service", "--from",
                                         from,   "--profile", pki.profile(identity),   "--timeout",
                                         "10"};
        args.insert(args.end(), bytes.begin(), bytes.end());
        return run(KORVAN_PATH, args);
    }

    TestDomain domain{0};
    Pki pki{0, kTwoServices};
};

TEST_F(ServiceOnASecuredBus, ExchangesWithItsPeerAndNeverDumpsAForgedSource) {
    auto peer = start(KORVAN_PATH, {"listen", "--as", "Gnss_Service", "--profile",
                                    pki.profile("Gnss_Service"), "--count", "1"});
    auto service =
        start(SERVICE_PATH, {},
              {"FASTRTPS_DEFAULT_PROFILES_FILE=" + pki.profile("Gnss_Hardware_Service")});
    EXPECT_TRUE(peer->wait_for_line_containing("Data (4 bytes): 55, AA, 55, AA", 20s))
        << "the service's first command did not reach its peer";
    ASSERT_TRUE(service->wait_for_line_containing(
        "discovered participant Gnss_Service (certificate Gnss_Service)", 20s));

    // The Gnss_Service certificate claiming to be the service itself, then the real peer.
    ASSERT_TRUE(exited_with(send("Gnss_Service", "Gnss_Hardware_Service", {"66"}), 0));
    ASSERT_TRUE(exited_with(send("Gnss_Service", "Gnss_Service", {"01", "0A", "FF"}), 0));
    bool reported = false;
    for (auto line = service->read_line(20s); line; line = service->read_line(20s)) {
        EXPECT_EQ(line->find("Data (1 bytes): 66"), std::string::npos) << *line;
        reported = reported ||
                   line->find(
                       "dropped a message on Command from certificate "
                       "Gnss_Service claiming source Gnss_Hardware_Service") != std::string::npos;
        if (*line == "Data (3 bytes): 1, A, FF") {
            break;
        }
    }
    EXPECT_TRUE(reported);
    service->signal(SIGTERM);
    EXPECT_TRUE(service->wait(10s));
}

// Each peer as its handshake proved it, against the service: what it may send is dumped under its
// certificate's name, and one that claims another, or that Fast DDS refuses without a word, is
// named in one line.
TEST_F(ServiceOnASecuredBus, NamesEachPeerByWhatItsHandshakeProved) {
    // The same identity with the access documents of another authority: protecting the bus by
    // signing only, or encrypting as this bus does.
    const Pki signing(0, "protection sign\nidentity Fake_Service publish Command\n");
    const Pki encrypting(0, "identity Fake_Service publish Command\n");
    const fs::path folder = pki.folder("Fake_Service");
    const std::string own = read_file(folder / "profile.xml");
    auto with_access_of = [&](const Pki& other, const std::string& file) {
        const std::string at = "file://" + folder.string();
        const std::string theirs = "file://" + other.folder("Fake_Service").string();
        std::string text = own;
        for (const std::string& item : {"permissions_ca</name><value>" + at + "/ca.pem",
                                        "governance</name><value>" + at + "/governance.p7s",
                                        "permissions</name><value>" + at + "/permissions.p7s"}) {
            std::string changed = item;
            changed.replace(changed.find(at), at.size(), theirs);
            text = replaced(text, item, changed);
        }
        const std::string path = (pki.dir() / file).string();
        write_file(path, text);
        return path;
    };
    const std::string signed_only = with_access_of(signing, "signing.xml");
    const std::string other_permissions = with_access_of(encrypting, "permissions.xml");

    auto service =
        start(SERVICE_PATH, {},
              {"FASTRTPS_DEFAULT_PROFILES_FILE=" + pki.profile("Gnss_Hardware_Service")});
    ASSERT_TRUE(service->wait_for_line_containing("joined domain 0", 20s));
    struct Case {
        const char* peer;
        std::string profile;
        std::string name;
        std::string claim;  // the certificate its announcement names, when not its own
        std::string source;
        const char* hex;
        int status;  // the forging peer's: 0 when its message was acknowledged
        std::string says;
        bool dumped;
    };
    const std::string refused = "refused participant ";
    std::vector<Case> cases = {
        {"honest", pki.profile("Fake_Service"), "Fake_Service", "", "Fake_Service", "61", 0,
         "Command received from Fake_Service to Gnss_Hardware_Service", true},
        {"claiming another source", pki.profile("Fake_Service"), "Fake_Service", "", "Gnss_Service",
         "62", 0,
         "dropped a message on Command from certificate Fake_Service claiming source "
         "Gnss_Service",
         false},
        {"announcing another certificate", pki.profile("Fake_Service"), "Fake_Service",
         "Gnss_Service", "Gnss_Service", "63", 0,
         refused + "Fake_Service: it announced the certificate Gnss_Service, but its handshake "
                   "proved the certificate Fake_Service",
         false},
        // Named still: the service has seen that certificate proved before, by the first.
        {"announcing another certificate and name", pki.profile("Fake_Service"), "Gnss_Service",
         "Gnss_Service", "Gnss_Service", "64", 0,
         refused + "Gnss_Service: it announced the certificate Gnss_Service, but its handshake "
                   "proved the certificate Fake_Service",
         false},
        // Fast DDS 3 refuses these two before it tells a listener of the participant, whose
        // name is then not yet known.
        {"with permissions of another authority", other_permissions, "Fake_Service", "",
         "Fake_Service", "66", 1, ": its permissions were not accepted: ", false},
        {"of another authority", encrypting.profile("Fake_Service"), "Fake_Service", "",
         "Fake_Service", "67", 1,
         ": its certificate did not authenticate against this bus's authority", false},
    };
    // Fast DDS 3 does not tell a listener the security attributes a participant announces.
    if (KORVAN_FASTDDS_MAJOR == 2) {
        cases.push_back(
            {"with a governance of its own", signed_only, "Fake_Service", "", "Fake_Service", "65",
             1,
             refused + "Fake_Service: its governance protects the bus otherwise (rtps SIGN, "
                       "discovery SIGN, liveliness SIGN) than this one (rtps ENCRYPT, discovery "
                       "ENCRYPT, liveliness ENCRYPT), so Fast DDS ignores it",
             false});
    }
    std::vector<std::string> never_dumped;
    for (const auto& c : cases) {
        if (!c.dumped) {
            never_dumped.push_back(std::string("Data (1 bytes): ") + c.hex);
        }
    }
    auto read_until = [&](const std::string& wanted, const char* peer) {
        std::string seen;
        for (auto line = service->read_line(20s); line; line = service->read_line(20s)) {
            seen += *line + "\n";
            for (const auto& forbidden : never_dumped) {
                EXPECT_NE(*line, forbidden) << peer;
            }
            if (line->find(wanted) != std::string::npos) {
                return true;
            }
        }
        ADD_FAILURE() << peer << ": the service did not say " << wanted << "; it said\n" << seen;
        return false;
    };
    for (const auto& c : cases) {
        const Outcome sent = forge(c.profile, 0, c.name, c.claim, c.source, "Gnss_Hardware_Service",
                                   c.hex, c.status == 0 ? 20 : 5);
        EXPECT_TRUE(exited_with(sent, c.status)) << c.peer << ": " << sent.output;
        read_until(c.says, c.peer);
    }
    // Sent after them all: nothing of theirs came later.
    ASSERT_TRUE(exited_with(send("Gnss_Service", "Gnss_Service", {"77"}), 0));
    read_until("Data (1 bytes): 77", "the honest peer after them");
    service->signal(SIGTERM);
    EXPECT_TRUE(service->wait(10s));
}

// --- Cyclone DDS on a secured bus ---

// A Cyclone peer with an identity's files, on loopback, where the Korvan peers of the test are
// too (udp_only).
std::string cyclone_config(const fs::path& identity) {
    const std::string plugins = CYCLONE_SECURITY_PLUGINS;
    auto library = [&](const std::string& name, const std::string& what) {
        return "<Library path=\"" + plugins + "/libdds_security_" + name +
               ".so\" initFunction=\"init_" + what + "\" finalizeFunction=\"finalize_" + what +
               "\"/>";
    };
    const std::string at = "file:" + identity.string();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CycloneDDS xmlns=\"https://cdds.io/config\">"
           "<Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" "
           "multicast=\"true\"/></Interfaces></General><Security><Authentication>" +
           library("auth", "authentication") + "<IdentityCA>" + at +
           "/ca.pem</IdentityCA><IdentityCertificate>" + at +
           "/cert.pem</IdentityCertificate><PrivateKey>" + at +
           "/key.pem</PrivateKey></Authentication><AccessControl>" +
           library("ac", "access_control") + "<PermissionsCA>" + at +
           "/ca.pem</PermissionsCA><Governance>" + at +
           "/governance.p7s</Governance><Permissions>" + at +
           "/permissions.p7s</Permissions></AccessControl><Cryptographic>" +
           library("crypto", "crypto") + "</Cryptographic></Security></Domain></CycloneDDS>\n";
}

// Cyclone DDS 0.10 authenticates with the same files, but announces no certificate subject, so
// Korvan cannot bind what it sends to a certificate and drops it.
TEST_F(SecuredBus, ACyclonePeerGetsWhatKorvanSendsButCannotSendAsAnyone) {
    if (std::string(CYCLONE_PEER_PATH).empty() || std::string(CYCLONE_SECURITY_PLUGINS).empty()) {
        GTEST_SKIP() << "cyclone-peer or Cyclone DDS's security plugins are not there";
    }
    if (KORVAN_FASTDDS_MAJOR >= 3) {
        GTEST_SKIP() << "Fast DDS 3.1 never completes its side of the handshake with Cyclone DDS "
                        "0.10 (docs/interop.md)";
    }
    TempDir dir;
    const std::string cyclone = (dir.path() / "cyclone.xml").string();
    write_file(cyclone, cyclone_config(pki.folder("Gnss_Service")));
    const std::string hardware = (dir.path() / "hardware.xml").string();
    write_file(hardware, udp_only(pki.profile("Gnss_Hardware_Service")));
    const std::string gnss = (dir.path() / "gnss.xml").string();
    write_file(gnss, udp_only(pki.profile("Gnss_Service")));
    const std::vector<std::string> cyclone_env = {"CYCLONEDDS_URI=file://" + cyclone};

    auto korvan = listen("Gnss_Hardware_Service", hardware);
    auto receiver = start(CYCLONE_PEER_PATH,
                          {"receive", "--as", "Gnss_Service", "--topic", "Command", "--count", "1",
                           "--domain", domain_text(), "--timeout", "30"},
                          cyclone_env);
    std::string said;
    const auto ready = receiver->wait_for_line(
        [&](const std::string& line) {
            said += line + "\n";
            return line.find("ready") != std::string::npos;
        },
        20s);
    ASSERT_TRUE(ready) << "the Cyclone receiver did not get ready; it said:\n"
                       << said << "and ended with wait status " << receiver->wait(0ms).value_or(-1);
    // Korvan's own listener subscribes to Command too.
    const Outcome first =
        send(hardware, "Gnss_Hardware_Service", "Gnss_Service", {"--wait-peers", "2", "01", "02"});
    if (!exited_with(first, 0)) {
        std::string said;
        for (auto line = korvan->read_line(1s); line; line = korvan->read_line(1s)) {
            said += *line + "\n";
        }
        std::string cyclone_said;
        for (auto line = receiver->read_line(1s); line; line = receiver->read_line(1s)) {
            cyclone_said += *line + "\n";
        }
        FAIL() << first.output << "\nKorvan's listener said:\n"
               << said << "the Cyclone peer said:\n"
               << cyclone_said;
    }
    EXPECT_TRUE(receiver->wait_for_line_containing(
        "source=476e73735f48617264776172655f53657276696365 dest=476e73735f53657276696365", 20s));

    const Outcome sent =
        run(CYCLONE_PEER_PATH,
            {"send", "--from", "Gnss_Service", "--to", "Gnss_Hardware_Service", "--topic",
             "Command", "--data", "66", "--domain", domain_text(), "--timeout", "20"},
            cyclone_env);
    EXPECT_TRUE(exited_with(sent, 0)) << sent.output;
    ASSERT_TRUE(exited_with(send(gnss, "Gnss_Service", "Gnss_Hardware_Service", {"77"}), 0));
    bool reported = false;
    for (auto line = korvan->read_line(20s); line; line = korvan->read_line(20s)) {
        EXPECT_EQ(line->find("Data (1 bytes): 66"), std::string::npos) << *line;
        reported = reported || line->find(
                                   "from a participant whose certificate name is not "
                                   "announced") != std::string::npos;
        if (*line == "Data (1 bytes): 77") {
            break;
        }
    }
    EXPECT_TRUE(reported);
}

// A subscriber let go on a secured bus is matched again by the writer itself, keeping the keys
// its handshake gave: what is sent from then on reaches it, and it reads it. Its data port is
// dropped (nftables, in a namespace of the test's own, UDP alone) until it has been let go, so
// nothing can have reached it before.
TEST(SecuredLetGo, ASubscriberLetGoIsMatchedAgainAndReadsWhatIsSentFromThen) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    test_support::Namespace ns("letgo");
    ASSERT_TRUE(ns.ready());
    Pki pki{0, "transport udp\n" + kTwoServices};
    // Participant 7 of domain 0 takes its user data at UDP port 7425.
    const fs::path held_up = pki.dir() / "held-up.xml";
    write_file(held_up, replaced(read_file(pki.profile("Gnss_Hardware_Service")), "<rtps>",
                                 "<rtps><participantID>7</participantID>"));
    ASSERT_TRUE(
        ns.nft({"add", "table", "inet", "krv_letgo"}) &&
        ns.nft({"add", "chain", "inet", "krv_letgo", "out",
                "{ type filter hook output priority 0; policy accept; }"}) &&
        ns.nft({"add", "rule", "inet", "krv_letgo", "out", "udp", "dport", "7425", "drop"}));
    const auto korvan = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KORVAN_PATH});
        return ns.start(args);
    };
    auto live = korvan(
        {"listen", "--as", "Gnss_Service", "--profile", pki.profile("Gnss_Service"), "--verbose"});
    ASSERT_TRUE(live->wait_for_line_containing("subscription on Command", 20s));
    // It sees every message, so that it shows whatever reaches it.
    auto deaf = korvan({"spy", "--profile", held_up.string(), "--verbose"});
    ASSERT_TRUE(deaf->wait_for_line_containing("observer on Command", 20s));

    // 30 s of messages: the history is full after 10 s, the held-up subscriber let go 5 s later
    // and matched again 10 s after that.
    auto send = korvan({"send", "--from", "Fake_Service", "--to", "Gnss_Service", "--profile",
                        pki.profile("Fake_Service"), "--count", "3000", "--rate", "100",
                        "--timeout", "60", "--verbose", "01"});
    std::string said;
    bool let_go = false;
    while (auto line = send->read_line(45s)) {
        said += *line + "\n";
        if (line->find("stopped sending Command to a subscriber") != std::string::npos) {
            let_go = true;
            break;
        }
    }
    ASSERT_TRUE(let_go) << "the held-up subscriber was not let go:\n" << said;
    for (const auto& line : deaf->lines_during(100ms)) {
        ASSERT_EQ(line.find("Command Fake_Service"), std::string::npos) << "before it was let go";
    }
    ASSERT_TRUE(ns.nft({"delete", "table", "inet", "krv_letgo"}));

    EXPECT_TRUE(deaf->wait_for_line_containing("Command Fake_Service -> Gnss_Service", 40s))
        << "nothing reached the subscriber once it was matched again";
    while (auto line = send->read_line(60s)) said += *line + "\n";
    const auto status = send->wait(10s);
    ASSERT_TRUE(status) << "korvan send still running:\n" << said;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said;
    EXPECT_NE(said.find("sent 3000 messages of 1 bytes to Gnss_Service on Command"),
              std::string::npos)
        << said;
}

}  // namespace
