// The test LAN itself, as the network tests meet it: its DNS servers answer
// (or fail to) the way the DNS-server tests expect, the client's resolver,
// router and published services are there, and a LAN leaves nothing behind,
// also when it could not be brought up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "KVTestFiles.h"
#include "KVTestLAN.h"

namespace fs = std::filesystem;

namespace {

// Empty lines in the middle are kept, but a final newline adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The answer-section lines of dig's output.
std::vector<std::string> answerLines(const std::string& digOutput)
{
    std::vector<std::string> result;
    bool inAnswer = false;
    for (const auto& line : lines(digOutput)) {
        // A line starting with ";;" opens or closes the section: ";; ANSWER SECTION:" turns
        // collecting on, and the next such line, whatever it says, turns it off. A reply without
        // an answer section therefore gives an empty list.
        if (line.rfind(";;", 0) == 0)
            inAnswer = line.rfind(";; ANSWER SECTION", 0) == 0;
        else if (inAnswer && !line.empty())
            result.push_back(line);
    }
    return result;
}

std::string zeros(size_t count)
{
    return std::string(count, '0');
}

// Processes whose command line names the folder (the LAN's daemons all do).
std::vector<std::string> processesNaming(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Folders of processes have names made of digits alone; the rest of /proc is passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string commandLine = KVReadFile(entry.path().string() + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes, which become blanks for a readable
        // failure message. A process that ended since the listing reads as empty and does not
        // match.
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        // The slash keeps names with a common beginning apart: the folder of kvt4711-1 would
        // otherwise also match that of kvt4711-10 or kvt4711-1-broken.
        if (commandLine.find(folder + "/") != std::string::npos)
            found.push_back(pid + ": " + commandLine);
    }
    return found;
}

// The processes "up" recorded ("PID START-TIME" in the state folder's
// pids/), and whether one of them still runs.
std::vector<std::pair<std::string, std::string>> recordedProcesses(const std::string& state)
{
    std::vector<std::pair<std::string, std::string>> processes;
    for (const auto& label : KVFileNamesIn(state + "/pids")) {
        std::istringstream in(KVReadFile(state + "/pids/" + label));
        std::string pid, started;
        in >> pid >> started;
        processes.emplace_back(pid, started);
    }
    return processes;
}

bool stillRuns(const std::pair<std::string, std::string>& process)
{
    std::string stat = KVReadFile("/proc/" + process.first + "/stat");
    // The second field of stat is the command name in parentheses, which may itself hold blanks
    // and parentheses. Searching for the last ") " finds its real end, and the text after it
    // starts at field 3.
    size_t end = stat.rfind(") ");
    if (end == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(end + 2));
    std::string field, state;
    fields >> state;
    // The state was field 3, so this reads fields 4 to 22 and leaves the last one, the start time,
    // in field.
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    // A pid alone may have been given to a new process, so the start time has to match as well. A
    // zombie has ended and just waits for its parent, so it does not count as running.
    return state != "Z" && field == process.second;
}

std::vector<std::string> namespaces()
{
    return KVFileNamesIn("/run/netns");
}

// Checks that nothing of the LAN NAME is left.
void expectGone(const std::string& name)
{
    // Written out here because the LAN's object is gone by now, or there was none when the script
    // was run directly.
    const std::string state = "/tmp/kestrova-testlan/" + name;
    auto all = namespaces();
    EXPECT_EQ(std::count(all.begin(), all.end(), name + "-client"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), name + "-router"), 0);
    EXPECT_FALSE(fs::exists("/etc/netns/" + name + "-client"));
    EXPECT_FALSE(fs::exists(state));
    // Compared with an empty list, so that a failure prints the command lines of the processes
    // left over.
    EXPECT_EQ(processesNaming(state), std::vector<std::string>{});
}

// One LAN serves the whole suite, because bringing it up for every test would be slow. Tests here
// must therefore leave it running and unchanged; a test that takes a LAN down or breaks one makes
// its own.
class KVTestLANTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { _lan = std::make_unique<KVTestLAN>(); }
    // Takes the LAN down while the test program still runs normally, not among the destructors of
    // static objects at exit.
    static void TearDownTestSuite() { _lan.reset(); }

    void SetUp() override
    {
        // Asked before isUp(), since a LAN that the machine cannot have is not up either and would
        // count as a failure instead of a skip.
        if (!_lan->skipReason().empty())
            GTEST_SKIP() << _lan->skipReason();
        ASSERT_TRUE(_lan->isUp()) << _lan->lastError();
    }

    static KVTestLAN::Result dig(const std::vector<std::string>& arguments)
    {
        // One try of one second, so that a query to a silent server ends soon. The 30 s limit in
        // run is just a backstop for a dig that hangs.
        std::vector<std::string> argv = {"dig", "+time=1", "+tries=1"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return _lan->run(argv, {}, 30.0);
    }

    static std::unique_ptr<KVTestLAN> _lan;
};

std::unique_ptr<KVTestLAN> KVTestLANTests::_lan;

// Has no dot at its end. Names dig prints in full do have one, so expected record data adds it.
const std::string kZone = KVTestLAN::kZone;

std::vector<std::string> ptrTargets(int count)
{
    std::vector<std::string> targets;
    char buffer[64];
    for (int n = 1; n <= count; ++n) {
        // For n = 3 this gives "03.0000000003.", and with the zone the target is
        // "03.0000000003.diag.kestrova.example.".
        std::snprintf(buffer, sizeof(buffer), "%02d.00000000%02d.", n, n);
        targets.push_back(buffer + kZone + ".");
    }
    return targets;
}

// Takes the last column of the PTR lines and skips lines of other types. The result is sorted,
// because a DNS server may give the records of a set in a different order each time; the expected
// list has to be sorted too.
std::vector<std::string> ptrDataOf(const std::vector<std::string>& answers)
{
    std::vector<std::string> data;
    for (const auto& line : answers) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex(R"(\sPTR\s+(\S+)$)")))
            data.push_back(match[1]);
    }
    std::sort(data.begin(), data.end());
    return data;
}

// One quoted string per key, as dig prints them: "AB" gives "A=" and "B=", each followed by 200
// zeros. Such a string takes 203 bytes in the message (a length byte and 202 characters), so two
// take 406 and the six of "ABCDEF" take 1218. With the 12-byte header and the question, the latter
// passes a limit of 1232 bytes.
std::string txtRecord(const std::string& keys)
{
    std::string record;
    for (char key : keys)
        record += std::string(record.empty() ? "" : " ") + "\"" + key + "=" + zeros(200) + "\"";
    return record;
}

TEST_F(KVTestLANTests, FitServerAnswersEveryTestRecordOverTCPAndOverLargeUDP)
{
    // A case with txtKeys expects one TXT record of these keys; with nullptr there it expects
    // ptrCount PTR records instead.
    struct Case {
        const char* name;
        const char* type;
        int ptrCount;
        const char* txtKeys;
    } cases[] = {
        {"ptr.v1.diag.test", "PTR", 16, nullptr},
        {"txt.v1.diag.test", "TXT", 0, "AB"},
        {"ptr1k.v1.diag.test", "PTR", 32, nullptr},
        {"txt1k.v1.diag.test", "TXT", 0, "ABCDEF"},
    };
    for (const auto& c : cases) {
        // +ignore keeps dig from asking again over TCP when a UDP answer is truncated, which would
        // hide the truncation. transport is a copy, so the arguments added below do not carry over
        // to the next round.
        for (std::vector<std::string> transport :
             {std::vector<std::string>{"+tcp"}, std::vector<std::string>{"+ignore", "+edns=0", "+bufsize=4096"}}) {
            SCOPED_TRACE(std::string(c.name) + " " + transport[0]);
            transport.insert(transport.end(), {std::string("@") + KVTestLAN::kFitServer,
                                               std::string(c.name) + "." + kZone, c.type});
            auto result = dig(transport);
            ASSERT_EQ(result.status, 0) << result.output << result.errorOutput;
            // dig also exits with 0 when the server replies that the name does not exist, so the
            // status in the reply is checked separately.
            EXPECT_NE(result.output.find("status: NOERROR"), std::string::npos);
            EXPECT_EQ(result.output.find(" tc"), std::string::npos) << "truncated:\n" << result.output;
            auto answers = answerLines(result.output);
            if (c.txtKeys) {
                // The strings of a TXT record stand on one line, so even six keys make a single
                // answer.
                ASSERT_EQ(answers.size(), 1u) << result.output;
                std::smatch data;
                ASSERT_TRUE(std::regex_search(answers[0], data, std::regex(R"(\sTXT\s+(.*)$)"))) << answers[0];
                EXPECT_EQ(data[1], txtRecord(c.txtKeys));
            } else {
                auto expected = ptrTargets(c.ptrCount);
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(ptrDataOf(answers), expected);
            }
        }
    }
}

TEST_F(KVTestLANTests, UnfitServerRefusesTCPAndTruncatesLargeAnswersAndSilentServerNeverAnswers)
{
    // The expected message shows that the connection is turned away at once. A server that dropped
    // the packets would give a timeout instead, as the silent ones do below.
    auto tcp = dig({"+tcp", std::string("@") + KVTestLAN::kUnfitServer, "txt.v1.diag.test." + kZone, "TXT"});
    EXPECT_NE(tcp.status, 0);
    EXPECT_NE(tcp.output.find("host unreachable"), std::string::npos) << tcp.output;

    // The same server does answer over UDP while the record is small, so the failure above comes
    // from the transport and not from a server that is down.
    auto small = dig({"+ignore", "+edns=0", "+bufsize=4096", std::string("@") + KVTestLAN::kUnfitServer,
                      "txt.v1.diag.test." + kZone, "TXT"});
    ASSERT_EQ(small.status, 0) << small.output;
    EXPECT_EQ(answerLines(small.output).size(), 1u) << small.output;

    for (const char* name : {"txt1k.v1.diag.test.", "ptr1k.v1.diag.test."}) {
        auto large = dig({"+ignore", "+edns=0", "+bufsize=4096", std::string("@") + KVTestLAN::kUnfitServer,
                          name + kZone, name[0] == 't' ? "TXT" : "PTR"});
        ASSERT_EQ(large.status, 0) << large.output;
        // The truncated reply still counts as a reply, hence status 0 above. Its flags say
        // authoritative (aa) and truncated (tc), and the answer section is empty rather than cut
        // after some records.
        EXPECT_NE(large.output.find("flags: qr aa tc"), std::string::npos) << large.output;
        EXPECT_EQ(answerLines(large.output), std::vector<std::string>{}) << large.output;
    }

    for (const char* server : KVTestLAN::kSilentServers) {
        // With no reply at all dig exits with a status other than 0, which sets this case apart
        // from a truncated reply.
        auto silent = dig({std::string("@") + server, kZone, "SOA"});
        EXPECT_NE(silent.status, 0) << server;
        EXPECT_NE(silent.output.find("timed out"), std::string::npos) << server << "\n" << silent.output;
    }
}

// Each of the two servers gets the large answers through one transport only.
TEST_F(KVTestLANTests, UDPOnlyServerAndSmallUDPServerDeliverLargeAnswersOverOneTransportEach)
{
    // overTCP names the one transport that delivers large answers. It decides both halves of the
    // loop: when true, TCP gives 32 records and UDP is truncated; when false, TCP is refused and
    // UDP is complete.
    const struct {
        const char* server;
        bool overTCP;
    } cases[] = {{KVTestLAN::kUDPOnlyServer, false}, {KVTestLAN::kSmallUDPServer, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const std::string at = std::string("@") + c.server;
        auto tcp = dig({"+tcp", at, "ptr1k.v1.diag.test." + kZone, "PTR"});
        if (c.overTCP) {
            ASSERT_EQ(tcp.status, 0) << tcp.output;
            EXPECT_EQ(ptrDataOf(answerLines(tcp.output)).size(), 32u) << tcp.output;
        } else {
            EXPECT_NE(tcp.status, 0);
            EXPECT_NE(tcp.output.find("host unreachable"), std::string::npos) << tcp.output;
        }
        for (const char* name : {"txt1k.v1.diag.test.", "ptr1k.v1.diag.test."}) {
            auto udp = dig({"+ignore", "+edns=0", "+bufsize=4096", at, name + kZone, name[0] == 't' ? "TXT" : "PTR"});
            ASSERT_EQ(udp.status, 0) << udp.output;
            // Truncated exactly where the server cuts its UDP answers.
            EXPECT_EQ(udp.output.find("flags: qr aa tc") != std::string::npos, c.overTCP) << udp.output;
            // A truncated answer has no records; a complete one has 1 for the txt1k name and 32
            // for the ptr1k name.
            EXPECT_EQ(answerLines(udp.output).size(), c.overTCP ? 0u : name[0] == 't' ? 1u : 32u) << udp.output;
        }
    }
}

TEST_F(KVTestLANTests, ClientResolvesThroughTheFitServerAndFindsBrowseAndWideAreaRecords)
{
    // The whole file is compared, so the absence of an options line is checked too: the suite's
    // LAN was made without resolver options.
    EXPECT_EQ(KVReadFile("/etc/netns/" + _lan->name() + "-client/resolv.conf"),
              "nameserver 198.51.100.53\nsearch diag.kestrova.example\n");

    // Through the client's resolver and its search domain.
    auto host = _lan->run({"dig", "+short", "+search", "printhost", "A"});
    EXPECT_EQ(host.output, "198.51.100.20\n") << host.errorOutput;

    struct Case {
        std::string name;
        const char* type;
        std::string expected;
    } cases[] = {
        {"b._dns-sd._udp." + kZone, "PTR", "diag.kestrova.example.\nwide.diag.kestrova.example.\n"},
        {"lb._dns-sd._udp." + kZone, "PTR", "diag.kestrova.example.\n"},
        {"db._dns-sd._udp." + kZone, "PTR", "diag.kestrova.example.\n"},
        {kZone, "A", "198.51.100.53\n"},
        {"wide." + kZone, "A", "198.51.100.53\n"},
        {"info._kestrova.wide." + kZone, "TXT",
         "\"txtvers=1\" \"server=pro.diag.kestrova.example\" \"domain=wide.diag.kestrova.example\"\n"},
    };
    // The answer is sorted before it is compared, since the two browse domains may come in either
    // order. The expected texts are therefore written in sorted order, "diag" before "wide".
    for (const auto& c : cases) {
        auto result = _lan->run({"dig", "+short", "@198.51.100.53", c.name, c.type});
        auto answer = lines(result.output);
        std::sort(answer.begin(), answer.end());
        std::string sorted;
        for (const auto& line : answer)
            sorted += line + "\n";
        EXPECT_EQ(sorted, c.expected) << c.name << " " << c.type;
    }
}

TEST_F(KVTestLANTests, RouterAnswersPingAndArpGivesItsAddress)
{
    auto ping = _lan->run({"/usr/bin/ping", "-n", "-c", "1", "-W", "2", KVTestLAN::kRouterAddress});
    EXPECT_EQ(ping.status, 0) << ping.output << ping.errorOutput;
    EXPECT_NE(ping.output.find("1 received"), std::string::npos) << ping.output;

    // Has to follow the ping: arp just prints the client's neighbour table, and it is the ping
    // that makes the client learn the router's hardware address. With -n no name is looked up, so
    // "?" stands in its place.
    auto arp = _lan->run({"/usr/sbin/arp", "-n", "-a", "-i", KVTestLAN::kClientInterface, KVTestLAN::kRouterAddress});
    EXPECT_EQ(arp.output, std::string("? (198.51.100.1) at ") + KVTestLAN::kRouterMAC + " [ether] on eth0\n")
        << arp.errorOutput;
}

TEST_F(KVTestLANTests, AvahiPublishesThePrinterWithItsSubtypeAndTheKestrovaInstance)
{
    // Keeps the lines starting with "=;", which carry the resolved host, address, port and TXT
    // data; lines for services merely seen start with "+;" and are dropped. --terminate makes
    // avahi-browse end by itself instead of waiting for further services.
    auto browse = [&](const std::string& type) {
        auto result = _lan->run({"avahi-browse", "--parsable", "--terminate", "--resolve", "--no-db-lookup", type},
                                {}, 30.0);
        EXPECT_EQ(result.status, 0) << result.errorOutput;
        std::vector<std::string> resolved;
        for (const auto& line : lines(result.output))
            if (line.rfind("=;", 0) == 0)
                resolved.push_back(line);
        return resolved;
    };

    auto printers = browse("_universal._sub._ipp._tcp");
    ASSERT_EQ(printers.size(), 1u);
    // avahi-browse writes special characters as a backslash and three decimal digits: \032 is a
    // blank and \064 is "@", so the name reads "Office Laser @ kvclient".
    EXPECT_NE(printers[0].find(";Office\\032Laser\\032\\064\\032kvclient;_ipp._tcp;local;kvclient.local;"
                               "198.51.100.10;631;"),
              std::string::npos)
        << printers[0];
    // Keys without a closing quote, such as "URF=, are compared just at their beginning, so the
    // rest of the value may vary.
    for (const char* key : {"\"txtvers=1\"", "\"rp=printers/Office_Laser\"", "\"ty=Office Laser\"", "\"URF=",
                            "\"pdl=application/octet-stream,application/pdf", "\"Color=T\"", "\"Duplex=T\""})
        EXPECT_NE(printers[0].find(key), std::string::npos) << key;

    auto instances = browse("_kestrova._tcp");
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_NE(instances[0].find(";Kestrova\\032on\\032kvclient;_kestrova._tcp;local;kvclient.local;"
                                "198.51.100.10;8631;\"guest\" \"Pro=F\" \"printers=1\""),
              std::string::npos)
        << instances[0];
}

TEST_F(KVTestLANTests, RunGivesAHomeWhosePreferencesNameTheTestZoneAndAnExitStatus)
{
    // The variable is expanded by the sh on the client, so it has the LAN's value and not the test
    // process's. The exit status 3 has to come back unchanged through the script.
    auto home = _lan->run({"sh", "-c", "cat \"$XDG_CONFIG_HOME/com.holvek.kestrova.plist\"; exit 3"});
    EXPECT_EQ(home.status, 3);
    // Key and value are searched as one text, newline and tab included, so that the value is known
    // to belong to this key.
    EXPECT_NE(home.output.find("<key>KVDiagnosticTestZone</key>\n\t<string>diag.kestrova.example</string>"),
              std::string::npos)
        << home.output;
    EXPECT_NE(home.output.find("<key>KVPublicReferenceResolver</key>\n\t<string>198.51.100.54</string>"),
              std::string::npos);

    auto overridden = _lan->run({"sh", "-c", "echo \"$HOME\""}, {"HOME=/nowhere"});
    EXPECT_EQ(overridden.output, "/nowhere\n");
}

// A second LAN beside the suite's: both work at once, and taking one down
// removes all of it and leaves the other alone.
TEST_F(KVTestLANTests, TwoLANsAtOnceAndDownRemovesEverything)
{
    // Kept outside the block, because the name is still needed after the second LAN's object is
    // gone.
    std::string secondName;
    {
        // The silent server comes first on purpose, with a short timeout so that passing over it
        // costs about a second.
        KVTestLAN second({"198.51.100.55", "198.51.100.53"}, "timeout:1 attempts:1");
        ASSERT_TRUE(second.isUp()) << second.lastError();
        secondName = second.name();
        EXPECT_NE(secondName, _lan->name());
        auto resolver = second.run({"cat", "/etc/resolv.conf"});
        EXPECT_EQ(lines(resolver.output)[0], "nameserver 198.51.100.55");
        EXPECT_EQ(lines(resolver.output)[1], "nameserver 198.51.100.53");
        EXPECT_EQ(lines(resolver.output)[3], "options timeout:1 attempts:1");
        // The C library's resolver passes over the silent first server.
        auto host = second.run({"getent", "ahostsv4", "printhost." + kZone});
        EXPECT_EQ(host.status, 0) << host.errorOutput;
        // getent prints the address first on each line, so the text up to the first blank is the
        // address.
        EXPECT_EQ(host.output.substr(0, host.output.find(' ')), "198.51.100.20");
        // Read before down(), which removes the state folder and the recorded ids with it. That
        // they run now is checked first, so that "no longer runs" afterwards means something.
        auto processes = recordedProcesses(second.stateDirectory());
        EXPECT_EQ(processes.size(), 4u);  // two named, dbus-daemon, avahi-daemon
        for (const auto& process : processes)
            EXPECT_TRUE(stillRuns(process)) << process.first;
        EXPECT_FALSE(processesNaming(second.stateDirectory()).empty());
        auto answer = second.run({"dig", "+short", "@198.51.100.53", "printhost." + kZone, "A"});
        EXPECT_EQ(answer.output, "198.51.100.20\n");
        // Called directly so that its result can be checked; the destructor at the end of the
        // block then finds nothing left to do.
        EXPECT_TRUE(second.down()) << second.lastError();
        for (const auto& process : processes)
            EXPECT_FALSE(stillRuns(process)) << process.first;
    }
    expectGone(secondName);
    auto still = dig({"+short", "@198.51.100.53", "printhost." + kZone, "A"});
    EXPECT_EQ(still.output, "198.51.100.20\n");
}

// A child the test forks that ends through exit() runs the suite LAN's
// destructor too; the LAN belongs to the parent and stays up.
TEST_F(KVTestLANTests, AForkedChildThatExitsLeavesTheLANUp)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        std::exit(0);
    int status = 0;
    // Returns after the child has run its exit handlers, so whatever its copy of the LAN object
    // did has happened before the checks below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::exists(_lan->stateDirectory()));
    // The folder alone would not show that the daemons survived, so a DNS answer is asked for as
    // well.
    auto answer = dig({"+short", "@198.51.100.53", "printhost." + kZone, "A"});
    EXPECT_EQ(answer.output, "198.51.100.20\n") << answer.errorOutput;
}

// An avahi-daemon that refuses its configuration makes "up" fail after the
// DNS servers and the bus were started; everything it made is removed.
TEST_F(KVTestLANTests, FailedUpLeavesNothingBehind)
{
    KVTemporaryFolder copy("kvlan-broken-");
    // The copy has the same layout as the source tree, so the copied script works with the changed
    // configuration and the real one stays as it is.
    fs::create_directories(copy / "scripts");
    fs::create_directories(copy / "Tests/Support");
    fs::copy(KVTestLAN::scriptPath(), copy / "scripts/testlan");
    fs::copy(KESTROVA_SOURCE_DIR "/Tests/Support/testlan", copy / "Tests/Support/testlan", fs::copy_options::recursive);
    std::string config = KVReadFile(copy / "Tests/Support/testlan/avahi/avahi-daemon.conf");
    KVWriteFile(copy / "Tests/Support/testlan/avahi/avahi-daemon.conf", config + "\n[server]\nno-such-key=1\n");

    // Still begins with kvt and this process's id, so if the test is killed here, a later run
    // recognises the LAN as abandoned.
    const std::string name = _lan->name() + "-broken";
    // Called directly, because a KVTestLAN object would run the script of the source tree.
    auto up = KVTestLAN::runScript(copy / "scripts/testlan", name, {"up"}, {}, 120.0);
    // A status of 1 is the script's own exit; the messages checked next show that it stopped at
    // avahi-daemon and because of the added key.
    EXPECT_EQ(up.status, 1);
    EXPECT_NE(up.errorOutput.find("avahi stopped"), std::string::npos) << up.errorOutput;
    EXPECT_NE(up.errorOutput.find("no-such-key"), std::string::npos) << up.errorOutput;
    expectGone(name);
}

}  // namespace
