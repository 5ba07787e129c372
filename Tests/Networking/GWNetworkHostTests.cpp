#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWNetworkHost.h"
#include "GWPlist.h"
#include "KVTestFiles.h"
#include "KVTestLAN.h"

// This test program stands between the resolver and its callers: it counts
// the look-ups, and outside the test LAN it answers them itself, so that no
// test here ever asks a real DNS server.
namespace {

enum class Resolver { Refuse, Answer, System };
std::atomic<Resolver> resolverMode{Resolver::Refuse};
std::atomic<int> lookUps{0};

// The variable that marks a run of this program inside the test LAN.
constexpr const char* kInLANVariable = "GWNETWORKHOST_IN_LAN";

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using Call = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "getaddrinfo"));
    lookUps.fetch_add(1);
    switch (resolverMode.load()) {
    case Resolver::Refuse:
        return EAI_NONAME;
    case Resolver::Answer: {
        // Numeric texts need no look-up; their list is freed as any other.
        struct addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        struct addrinfo* v4 = nullptr;
        struct addrinfo* v6 = nullptr;
        if (real("198.51.100.20", service, &numeric, &v4) != 0 || real("2001:db8::20", service, &numeric, &v6) != 0) {
            return EAI_FAIL;
        }
        struct addrinfo* last = v4;
        while (last->ai_next) {
            last = last->ai_next;
        }
        last->ai_next = v6;
        *result = v4;
        return 0;
    }
    case Resolver::System:
    default:
        return real(node, service, hints, result);
    }
}

namespace {

std::vector<std::string> texts(const std::optional<std::vector<GWNetworkAddress>>& addresses)
{
    std::vector<std::string> result;
    for (const GWNetworkAddress& address : addresses.value_or(std::vector<GWNetworkAddress>{})) {
        result.push_back(address.description());
    }
    return result;
}

std::string textOrNone(const std::optional<std::string>& text)
{
    return text.value_or("<none>");
}

TEST(GWNetworkHost, TakesNamesAndPortsApart)
{
    const struct {
        const char* name;
        int32_t defaultPort;
        const char* hostName;
        int32_t port;
        const char* withPort;
    } cases[] = {
        {"printhost:631", 0, "printhost", 631, "printhost:631"},
        {"printhost:0", 8631, "printhost", 8631, "printhost:8631"},
        {"printhost:ipp", 8631, "printhost", 8631, "printhost:8631"},
        {"printhost", 0, "printhost", 0, "printhost:80"},
        {"printhost", 631, "printhost", 631, "printhost:631"},
        {"printhost.diag.kestrova.example:631:9", 0, "printhost.diag.kestrova.example", 631,
         "printhost.diag.kestrova.example:631"},
        {"localhost", 0, "localhost", 0, "localhost:80"},
        // Address texts go through the address syntax: hexadecimal digits and
        // colons are an IPv6 address, not a name and a port.
        {"beef:631", 0, "beef:631::", 0, "[beef:631::]:80"},
        {"10.0.0.1:631", 80, "10.0.0.1", 631, "10.0.0.1:631"},
        {"10.0.0.1", 631, "10.0.0.1", 631, "10.0.0.1:631"},
        {"fe80::1#631", 0, "fe80::1", 631, "[fe80::1]:631"},
        {"[::1]:8631", 631, "::1", 8631, "[::1]:8631"},
        {"/tmp/s", 631, "/tmp/s", 0, "/tmp/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GWNetworkHost host = GWNetworkHost::hostWithName(c.name, c.defaultPort);
        EXPECT_EQ(textOrNone(host.hostName()), c.hostName);
        EXPECT_EQ(host.defaultPort(), c.port);
        EXPECT_EQ(textOrNone(host.hostNameWithPort()), c.withPort);
        EXPECT_EQ(host.description(), c.withPort);
    }
    EXPECT_EQ(GWNetworkHost("printhost:631"), GWNetworkHost("printhost", 631));
    EXPECT_FALSE(GWNetworkHost("printhost:631").isEqual(GWNetworkHost("printhost:632")));
    EXPECT_FALSE(GWNetworkHost("printhost").isEqual(GWNetworkHost("PrintHost")));
    EXPECT_FALSE(GWNetworkHost("printhost").isEqual(std::nullopt));
}

TEST(GWNetworkHost, GivesURLAndHostHeaderForms)
{
    GWNetworkHost local("/tmp/s");
    EXPECT_EQ(local.httpUrlStringWithResource("x"), "http+unix://%2Ftmp%2Fs/x");
    EXPECT_EQ(local.httpsUrlStringWithResource("/x"), "https+unix://%2Ftmp%2Fs/x");
    EXPECT_EQ(local.hostNameWithPortHostHeaderFormatted(), "localhost");
    // No character of a path can end the host part or start another part.
    EXPECT_EQ(GWNetworkHost("/run/a b#c?d@e%f").hostNameWithPortUrlFormatted(), "%2Frun%2Fa%20b%23c%3Fd%40e%25f");
    EXPECT_EQ(GWNetworkHost("/tmp/\xc3\xa9").hostNameWithPortUrlFormatted(), "%2Ftmp%2F%C3%A9");

    GWNetworkHost named("printhost", 631);
    EXPECT_EQ(named.httpUrlStringWithResource("/ipp/print"), "http://printhost:631/ipp/print");
    EXPECT_EQ(named.urlStringWithScheme("ipp", ""), "ipp://printhost:631/");
    EXPECT_EQ(named.hostNameWithPortHostHeaderFormatted(), "printhost:631");
    EXPECT_EQ(GWNetworkHost("fe80::1#631").httpUrlStringWithResource("x"), "http://[fe80::1]:631/x");
    EXPECT_EQ(GWNetworkHost("fe80::1#631").hostNameWithPortHostHeaderFormatted(), "[fe80::1]:631");

    // A host made from an invalid address has no name and no forms.
    GWNetworkHost none(GWNetworkAddress::addressWithString("nonsense"));
    EXPECT_EQ(none.hostName(), std::nullopt);
    EXPECT_EQ(none.defaultPort(), 0);
    EXPECT_EQ(none.hostNameWithPort(), std::nullopt);
    EXPECT_EQ(none.httpUrlStringWithResource("x"), std::nullopt);
    EXPECT_EQ(none.description(), "(null)");
    GWNetworkHost fromAddress(GWNetworkAddress::addressWithString("[2001:db8::1]:631"));
    EXPECT_EQ(fromAddress.hostName(), "2001:db8::1");
    EXPECT_EQ(fromAddress.defaultPort(), 631);
}

TEST(GWNetworkHost, ResolvesAddressTextsLocalhostAndPathsWithoutALookUp)
{
    resolverMode = Resolver::Refuse;
    lookUps = 0;
    GWNetworkHost localhost("localhost", 631);
    EXPECT_EQ(texts(localhost.resolvedAddresses()), (std::vector<std::string>{"127.0.0.1:631", "[::1]:631"}));
    EXPECT_EQ(localhost.error(), std::nullopt);
    EXPECT_EQ(texts(GWNetworkHost("10.0.0.1:631").resolvedAddresses()), std::vector<std::string>{"10.0.0.1:631"});
    EXPECT_EQ(texts(GWNetworkHost("fe80::1#631").resolvedAddresses()), std::vector<std::string>{"[fe80::1]:631"});
    EXPECT_EQ(texts(GWNetworkHost("/tmp/s").resolvedAddresses()), std::vector<std::string>{"/tmp/s"});
    EXPECT_EQ(lookUps.load(), 0);

    // No name is none, without an error and without a look-up.
    GWNetworkHost none(GWNetworkAddress{});
    EXPECT_EQ(none.resolvedAddresses(), std::nullopt);
    EXPECT_EQ(none.error(), std::nullopt);
    // "localhost" is matched exactly.
    EXPECT_EQ(GWNetworkHost("LocalHost").resolvedAddresses(), std::nullopt);
    EXPECT_EQ(lookUps.load(), 1);
}

TEST(GWNetworkHost, ResolvesAgainFromAFreshStart)
{
    GWNetworkHost host("printhost", 631);
    resolverMode = Resolver::Refuse;
    EXPECT_EQ(host.resolvedAddresses(), std::nullopt);
    ASSERT_TRUE(host.error());
    EXPECT_EQ(host.error()->domain, "__GWNetworkHost");
    EXPECT_EQ(host.error()->code, 1);

    // The earlier failure does not stick to the next resolution.
    resolverMode = Resolver::Answer;
    EXPECT_EQ(texts(host.resolvedAddresses()),
              (std::vector<std::string>{"198.51.100.20:631", "[2001:db8::20]:631"}));
    EXPECT_EQ(host.error(), std::nullopt);
    EXPECT_EQ(texts(host.resolvedAddresses()).size(), 2u);

    resolverMode = Resolver::Refuse;
    EXPECT_EQ(host.resolvedAddresses(), std::nullopt);
    EXPECT_TRUE(host.error());
    // A copy has the name and port, not the error.
    GWNetworkHost copy = host;
    EXPECT_EQ(copy, host);
    EXPECT_EQ(copy.error(), std::nullopt);
}

// ---- inside the test LAN --------------------------------------------------------------------
//
// The tests below run twice: the first half brings up a LAN and runs this
// program inside its client host with a filter for the second half, which
// resolves through the LAN's DNS servers and only there.

struct LANRun {
    int status = -1;
    std::string output;
};

LANRun runInLAN(const KVTestLAN& lan, const std::string& test, const std::string& logFolder,
               std::vector<std::string> environment = {})
{
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    environment.insert(environment.end(), {std::string(kInLANVariable) + "=1",
                                           "XDG_CONFIG_HOME=" + logFolder + "/config",
                                           "XDG_STATE_HOME=" + logFolder + "/state"});
    KVTestLAN::Result result = lan.run({exe, "--gtest_filter=GWNetworkHostInLAN." + test}, environment, 60.0);
    return {result.status, result.output + result.errorOutput};
}

// Error lines of this process's log go to a pipe the test reads.
class LogCapture {
public:
    LogCapture()
    {
        GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.kestrova.network-tests"));
        GWEnvironment::setAppName(std::string("NetworkTests"), std::string("com.kestrova.network-tests.app"));
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        _read = fds[0];
        _write = fds[1];
        GWLogger& logger = GWLogger::instance();
        logger.preventLogToFile();
        logger.setLogToFile(false);
        logger.addOutputFileDescriptor(_write);
        EXPECT_TRUE(logger.loggingEnabled());
    }
    ~LogCapture()
    {
        GWLogger::instance().removeOutputFileDescriptor(_write);
        close(_write);
        close(_read);
    }
    std::string text()
    {
        std::string all;
        char buffer[4096];
        for (ssize_t n; (n = read(_read, buffer, sizeof(buffer))) > 0;) {
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }

private:
    int _read = -1;
    int _write = -1;
};

// Preferences that switch the error lines of the log on in the LAN run.
void writeLogPreferences(const KVTemporaryFolder& folder)
{
    std::filesystem::create_directories(folder / "config");
    GWPlist prefs = GWPlist::dictionary();
    prefs.setObject("GWLogLevel", GWPlist::integer(1));
    ASSERT_TRUE(prefs.writeToFile(folder / "config/com.kestrova.network-tests.plist"));
}

TEST(GWNetworkHostLAN, ResolvesANameServedByTheLANsDNSServer)
{
    if (getenv(kInLANVariable)) {
        GTEST_SKIP() << "runs outside the test LAN only";
    }
    KVTestLAN lan;
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    KVTemporaryFolder logs("gwhost-");
    writeLogPreferences(logs);
    LANRun run = runInLAN(lan, "ResolvesThroughTheLANsServer", logs.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(GWNetworkHostInLAN, ResolvesThroughTheLANsServer)
{
    if (!getenv(kInLANVariable)) {
        GTEST_SKIP() << "runs inside the test LAN only";
    }
    resolverMode = Resolver::System;
    lookUps = 0;
    // The bare name is found through the client's search domain.
    for (const char* name : {"printhost.diag.kestrova.example", "printhost"}) {
        GWNetworkHost host(name, 631);
        EXPECT_EQ(texts(host.resolvedAddresses()), std::vector<std::string>{"198.51.100.20:631"}) << name;
        EXPECT_EQ(host.error(), std::nullopt);
    }
    EXPECT_EQ(lookUps.load(), 2);

    GWNetworkHost missing("nohost.diag.kestrova.example", 631);
    EXPECT_EQ(missing.resolvedAddresses(), std::nullopt);
    ASSERT_TRUE(missing.error());
    EXPECT_EQ(missing.error()->domain, "__GWNetworkHost");
}

TEST(GWNetworkHostLAN, GivesUpOnASilentServerAfterFiveSeconds)
{
    if (getenv(kInLANVariable)) {
        GTEST_SKIP() << "runs outside the test LAN only";
    }
    KVTestLAN lan({KVTestLAN::kSilentServer});
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    KVTemporaryFolder logs("gwhost-");
    writeLogPreferences(logs);
    // The LAN's resolver itself gives up on a silent server after about four
    // seconds; here it waits far longer, so that the host's own limit shows.
    LANRun run = runInLAN(lan, "GivesUpOnTheSilentServer", logs.path(), {"RES_OPTIONS=timeout:30 attempts:1"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(GWNetworkHostInLAN, GivesUpOnTheSilentServer)
{
    if (!getenv(kInLANVariable)) {
        GTEST_SKIP() << "runs inside the test LAN only";
    }
    resolverMode = Resolver::System;
    LogCapture log;
    GWNetworkHost host("printhost.diag.kestrova.example", 631);
    for (int round = 0; round < 2; ++round) {
        // Twice: a second resolution of the same host waits afresh.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(host.resolvedAddresses(), std::nullopt);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(elapsed, 4.9);
        EXPECT_LT(elapsed, 8.0);
        ASSERT_TRUE(host.error());
        EXPECT_EQ(host.error()->domain, "MyDomain");
        EXPECT_EQ(host.error()->code, 1);
    }
    const std::string lines = log.text();
    EXPECT_NE(lines.find("timeout resolving printhost.diag.kestrova.example"), std::string::npos) << lines;
}

}  // namespace
