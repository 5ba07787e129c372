// The codec against real peers: control files written by a private cupsd
// and read by libcups, messages we write read by libcups, and a request to a
// running ippeveprinter.

#include "KVCupsMemoryIO.h"
#include "KVCupsTestServer.h"
#include "KVIPPPacket.h"
#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"
#include "KVIPPTestBytes.h"
#include "KVMutableIPPPacket.h"

#include <arpa/inet.h>
#include <cups/ipp.h>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Gives an empty vector when the file cannot be opened, because both iterators are then at the
// end. The loss shows up later, as a decoding error in the test that uses the octets.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns one libcups message from its creation to the end of the scope. Attributes, strings and
// collections fetched from it belong to that message and must not be used after it. Hand it on by
// reference: a copy would make two destructors delete the same ipp_t.
struct CupsMessage {
    ipp_t* ipp = ippNew();
    ~CupsMessage() { ippDelete(ipp); }
};

// With blocking set to 1, libcups reads on to the end-of-attributes tag and then reports
// IPP_STATE_DATA. Input that breaks off earlier leaves another state and counts as a failure. The
// null parent marks a whole message rather than a collection.
bool cupsRead(const std::vector<uint8_t>& bytes, CupsMessage& message)
{
    KVCupsMemoryReader reader{&bytes};
    return ippReadIO(&reader, KVCupsReadFromMemory, 1, nullptr, message.ipp) == IPP_STATE_DATA;
}

// Empty when both hold the same attributes in the same order (names, groups,
// tags and values); otherwise the first difference.
std::string differences(const KVIPPPacket& ours, ipp_t* theirs, const std::string& where);

// Picks the accessor by our tag alone. That is enough because differences() has already found the
// tag and the number of values equal on both sides, so the libcups getter fits and i is in range
// for both.
std::string valueDifference(const KVIPPAttribute& mine, ipp_attribute_t* cups, int i, const std::string& where)
{
    const KVIPPValue& v = mine.values()[static_cast<size_t>(i)];
    // The key can be dereferenced here: differences() has matched it with a non-null libcups name.
    // Nested places read like "ours/media-col[1]/media-size[0]".
    std::string at = where + "/" + *mine.key() + "[" + std::to_string(i) + "]";
    switch (mine.tag()) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
        return v.integerValue() == ippGetInteger(cups, i) ? "" : at + ": integer";
    case IPP_TAG_BOOLEAN:
        return v.booleanValue() == (ippGetBoolean(cups, i) != 0) ? "" : at + ": boolean";
    case IPP_TAG_STRING: {
        // Octet strings may hold zero octets, so the length libcups reports decides the
        // comparison, not a terminator.
        int length = 0;
        auto* data = static_cast<const uint8_t*>(ippGetOctetString(cups, i, &length));
        KVIPPOctets theirs(data, data + length);
        return v.octetsValue() == theirs ? "" : at + ": octets";
    }
    case IPP_TAG_DATE:
        // libcups turns the eleven date octets into whole seconds. Such numbers fit a double
        // exactly, so plain equality is enough and no tolerance is needed.
        return v.dateValue() == static_cast<double>(ippDateToTime(ippGetDate(cups, i))) ? "" : at + ": date";
    case IPP_TAG_RESOLUTION: {
        int y = 0;
        ipp_res_t units = IPP_RES_PER_INCH;
        int x = ippGetResolution(cups, i, &y, &units);
        return v.resolutionValue() == KVIPPResolution(x, y, units) ? "" : at + ": resolution";
    }
    case IPP_TAG_RANGE: {
        int upper = 0;
        int lower = ippGetRange(cups, i, &upper);
        return v.rangeValue() == KVIPPRange(lower, upper) ? "" : at + ": range";
    }
    // The two functions call each other here: a collection is itself a list of attributes, so it
    // is compared like a message, with the path so far as its place.
    case IPP_TAG_BEGIN_COLLECTION:
        return differences(*v.collectionValue(), ippGetCollection(cups, i), at);
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG: {
        // libcups hands back the text as the result and the language through the pointer. Either
        // may stay null, and is tested before it is compared with a string.
        const char* language = nullptr;
        const char* text = ippGetString(cups, i, &language);
        const auto& n = v.nameWithLanguageValue();
        return (text && language && *n.name() == text && *n.language() == language) ? "" : at + ": with language";
    }
    default:
        if (KVIPPTagIsText(mine.tag())) {
            const char* text = ippGetString(cups, i, nullptr);
            return (text && v.textValue() == text) ? "" : at + ": text \"" + v.textValue() + "\"";
        }
        // What is left are tags that carry no value. The equal tags already say all that libcups
        // knows about them, so our side only has to hold null.
        return v.isNull() ? "" : at + ": out-of-band value";
    }
}

// Compares position by position and stops at the first mismatch, so a different order is a
// difference too. Entries that merely separate groups have tag 0 on our side and no name in
// libcups; both are dropped first, or the two lists would not line up.
std::string differences(const KVIPPPacket& ours, ipp_t* theirs, const std::string& where)
{
    std::vector<const KVIPPAttribute*> mine;
    for (const auto& entry : ours)
        if (entry.tag() != 0)
            mine.push_back(&entry);
    std::vector<ipp_attribute_t*> cups;
    // libcups keeps the position of this walk inside the ipp_t itself, so the attributes are
    // gathered before anything else is done with the message.
    for (ipp_attribute_t* a = ippFirstAttribute(theirs); a; a = ippNextAttribute(theirs))
        if (ippGetName(a))
            cups.push_back(a);
    // Equal sizes are also what allows one index k to serve both lists below.
    if (mine.size() != cups.size())
        return where + ": " + std::to_string(mine.size()) + " attributes, libcups has " + std::to_string(cups.size());
    for (size_t k = 0; k < mine.size(); ++k) {
        const KVIPPAttribute& a = *mine[k];
        ipp_attribute_t* c = cups[k];
        std::string at = where + "/" + a.key().value_or("?");
        // An absent key differs from every name, so an attribute without one is reported here and
        // does not reach valueDifference().
        if (a.key() != ippGetName(c))
            return at + ": libcups names it " + ippGetName(c);
        if (a.group() != ippGetGroupTag(c))
            return at + ": group " + std::to_string(a.group()) + " vs " + std::to_string(ippGetGroupTag(c));
        if (a.tag() != ippGetValueTag(c))
            return at + ": tag " + std::to_string(a.tag()) + " vs " + std::to_string(ippGetValueTag(c));
        if (static_cast<int>(a.values().size()) != ippGetCount(c))
            return at + ": " + std::to_string(a.values().size()) + " values vs " + std::to_string(ippGetCount(c));
        for (int i = 0; i < ippGetCount(c); ++i) {
            std::string d = valueDifference(a, c, i, where);
            if (!d.empty())
                return d;
        }
    }
    return "";
}

// All tests of this fixture share one private server and the control files of four held jobs, made
// once for the suite because starting the server and a printer is slow work compared with the
// checks. The tests read this state and do not change it.
class KVIPPCupsPeer : public ::testing::Test {
protected:
    // A failure is stored in _setupError rather than asserted, and SetUp() then reports it for
    // each test. Without CUPS the function leaves _server null, and SetUp() skips the tests before
    // they touch it.
    static void SetUpTestSuite()
    {
        if (!KVCupsTestServer::isAvailable())
            return;
        _server = new KVCupsTestServer();
        if (!_server->start() || !_server->addIppEvePrinter("Peer")) {
            _setupError = _server->lastError();
            return;
        }
        // The unnamed streams are destroyed at the end of their statements, which flushes and
        // closes both files before a job refers to them.
        std::string text = _server->rootDirectory() + "/home/letter.txt";
        std::ofstream(text) << "Dear reader,\nthis is a test.\n";
        std::string other = _server->rootDirectory() + "/home/notes.txt";
        std::ofstream(other) << "Second document\n";

        // The order matters: the control file test looks up the first job for copies and sides and
        // the third for media-col. Titles are split after some escapes because a hex escape takes
        // in all hex digits that follow; unsplit, the "be" of "ber" would become part of \x9C.
        struct Job {
            std::vector<std::string> files;
            std::vector<std::string> options;
            std::string title;
        } jobs[] = {
            {{text, other}, {"media=iso_a4_210x297mm", "sides=two-sided-long-edge", "copies=2"},
             "\xC3\x9C" "ber \xC3\x84rger \xE6\x97\xA5\xE6\x9C\xAC"},
            {{text}, {"page-ranges=1-3", "print-quality=5", "orientation-requested=4", "job-priority=80",
                      "number-up=2", "print-color-mode=monochrome"},
             "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve"},
            {{text, other, text},
             {"media-col={media-size={x-dimension=21000 y-dimension=29700} media-type=stationery}",
              "finishings=4", "job-sheets=none"},
             "Three documents"},
            {{other}, {"job-name=ignored", "fit-to-page=true", "job-account-id=acct-42"}, "\xF0\x9F\x96\xA8 printer"},
        };
        for (const auto& job : jobs) {
            auto id = _server->submitHeldJob("Peer", job.files, job.options, job.title);
            if (!id) {
                _setupError = _server->lastError();
                return;
            }
            // Any job without a control file ends the setup, so an empty _setupError means that
            // _controlFiles has one path for each job, in the order of submission.
            auto path = _server->waitForControlFile(*id);
            if (!path) {
                _setupError = "no control file for job " + std::to_string(*id);
                return;
            }
            _controlFiles.push_back(*path);
        }
    }

    // When setup did not get as far as making a server the pointer is null, and deleting null does
    // nothing.
    static void TearDownTestSuite()
    {
        delete _server;
        _server = nullptr;
    }

    // Both the skip and the failed assertion return from SetUp() in a state in which GoogleTest
    // does not run the test body, so the bodies may use _server and _controlFiles unchecked.
    void SetUp() override
    {
        if (!KVCupsTestServer::isAvailable())
            GTEST_SKIP() << "CUPS is not installed";
        ASSERT_TRUE(_setupError.empty()) << _setupError;
    }

    static inline KVCupsTestServer* _server = nullptr;
    static inline std::string _setupError;
    static inline std::vector<std::string> _controlFiles;
};

}  // namespace

TEST_F(KVIPPCupsPeer, ControlFilesDecodeAsLibcupsReadsThem)
{
    ASSERT_EQ(_controlFiles.size(), 4u);
    for (const auto& path : _controlFiles) {
        auto bytes = readFile(path);
        // The start value is none of the expected results, so a decoder that left the error
        // untouched would fail the check.
        KVIPPError error = -1;
        auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(bytes, true, &error);
        EXPECT_EQ(error, kIPPErrorNone) << path;
        CupsMessage cups;
        ASSERT_TRUE(cupsRead(bytes, cups)) << path;
        EXPECT_EQ(differences(*packet, cups.ipp, path), "");
        // Writing it again gives back the very octets cupsd wrote.
        EXPECT_EQ(*KVIPPPacketEncoding::dataRepresentationWithPayload(*packet, true), bytes) << path;
    }

    auto first = KVIPPPacketDecoding::packetWithDataRepresentation(readFile(_controlFiles[0]), true);
    EXPECT_EQ(first->stringForKey("job-name"), "\xC3\x9C" "ber \xC3\x84rger \xE6\x97\xA5\xE6\x9C\xAC");
    // "/printers/Peer" has 14 characters, so finding it at size minus 14 means the URI ends with
    // it. If the attribute is missing, find gives npos while 0 - 14 wraps to a different number,
    // and the check fails as it should.
    EXPECT_EQ(first->stringForKey("printer-uri").value_or("").find("/printers/Peer"),
              first->stringForKey("printer-uri").value_or("").size() - 14);
    EXPECT_EQ(first->numberForKey("copies"), KVIPPValue::integer(2));
    EXPECT_EQ(first->stringForKey("sides"), "two-sided-long-edge");
    EXPECT_NE(first->sortedDescription().find("    \"job-state\" (enum):  4 [held]"), std::string::npos);

    auto third = KVIPPPacketDecoding::packetWithDataRepresentation(readFile(_controlFiles[2]), true);
    // The lookup needs the tag as well as the name. The size was given as option text when the job
    // was submitted and has to come back as integers two collections deep.
    auto media = third->valueForKey("media-col", IPP_TAG_BEGIN_COLLECTION);
    ASSERT_TRUE(media);
    auto size = media->collectionValue()->valueForKey("media-size", IPP_TAG_BEGIN_COLLECTION);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->collectionValue()->numberForKey("x-dimension"), KVIPPValue::integer(21000));
}

// Takes one message through both libraries: ours builds and encodes it, libcups reads it,
// differences() compares the two, and libcups writes it again. The attributes cover each branch of
// valueDifference(), with a negative integer, octets 0 and 255 and non-ASCII names among them.
TEST_F(KVIPPCupsPeer, LibcupsReadsWhatWeWrite)
{
    auto media = KVMutableIPPPacket::mutableCollection();
    auto size = KVMutableIPPPacket::mutableCollection();
    size->addInteger(21000, "x-dimension");
    size->addInteger(29700, "y-dimension");
    media->addValue(KVIPPValue::collection(size), "media-size", 0x34);
    media->addKeywords(std::vector<std::string>{"stationery", "plain"}, "media-type");

    auto p = KVMutableIPPPacket::mutableRequestWithOperation(0x0002);
    p->addValue(KVIPPValue::text("ipp://127.0.0.1:631/printers/p"), "printer-uri", 0x45);
    p->addValue(KVIPPValue::text("J\xC3\xBCrgen"), "requesting-user-name", 0x42);
    // Attributes added from here on belong to the group of this separator, until the next one. The
    // comparison with libcups checks the group of each.
    p->addGroupSeparator(0x02);
    p->addValue(KVIPPValue::nameWithLanguage({std::string("R\xC3\xA9sum\xC3\xA9"), std::string("fr")}), "job-name",
                0x36);
    p->addValue(KVIPPValue::nameWithLanguage({std::string("Note"), std::string("en")}), "job-message", 0x35);
    p->addKeywords(std::vector<std::string>{"one-sided", "two-sided-long-edge"}, "sides");
    p->addEnum(4, "orientation-requested");
    p->addInteger(-7, "copies");
    p->addBool(true, "fit");
    p->addBool(false, "reverse");
    p->addValue(KVIPPValue::date(1433152800), "date-time-at-creation", 0x31);
    p->addValue(KVIPPValue::octets({0, 1, 254, 255}), "opaque", 0x30);
    p->addValue(KVIPPValue::range({1, 9}), "page-ranges", 0x33);
    p->addValue(KVIPPValue::resolution({600, 1200, 4}), "printer-resolution", 0x32);
    // The same collection object stands for both values, and each must be written out in full,
    // since the format has no way to refer back to an earlier value.
    p->addValues({KVIPPValue::collection(media), KVIPPValue::collection(media)}, "media-col", 0x34);
    p->addValue(KVIPPValue::null(), "job-hold-until", 0x13);
    p->addValue(KVIPPValue::text("application/pdf"), "document-format", 0x49);
    p->addGroupSeparator(0x04);
    p->addValue(KVIPPValue::text("en"), "natural-language-configured", 0x48);
    p->setPayload(KVIPPOctets{'%', 'P', 'D', 'F'});

    auto bytes = *KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true);
    CupsMessage cups;
    // cupsRead() is not used here because its reader is gone when it returns, and the offset is
    // needed below.
    KVCupsMemoryReader reader{&bytes};
    ASSERT_EQ(ippReadIO(&reader, KVCupsReadFromMemory, 1, nullptr, cups.ipp), IPP_STATE_DATA);
    EXPECT_EQ(differences(*p, cups.ipp, "ours"), "");
    int minor = 0;
    EXPECT_EQ(ippGetVersion(cups.ipp, &minor), 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(ippGetOperation(cups.ipp), IPP_OP_PRINT_JOB);
    EXPECT_EQ(ippGetRequestId(cups.ipp), static_cast<int>(p->requestId()));
    // libcups stops right after the end-of-attributes tag, so what lies past the reader's offset
    // must be exactly the payload.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(reader.offset), bytes.end()),
              (std::vector<uint8_t>{'%', 'P', 'D', 'F'}));

    // And libcups writes the same octets back.
    std::vector<uint8_t> again;
    // After reading, the message is in the data state, in which ippWriteIO has nothing left to
    // write. Back in the idle state it starts with the header again.
    ippSetState(cups.ipp, IPP_STATE_IDLE);
    ASSERT_EQ(ippWriteIO(&again, KVCupsWriteToMemory, 1, nullptr, cups.ipp), IPP_STATE_DATA);
    // Encoded without the payload this time, because the libcups message holds attributes only.
    EXPECT_EQ(again, *KVIPPPacketEncoding::dataRepresentationWithPayload(*p, false));
}

namespace {

// One HTTP/1.1 POST over loopback; returns the response body (chunked
// transfer decoded) or none.
std::optional<std::vector<uint8_t>> postIPP(int port, const std::string& path, const std::vector<uint8_t>& body,
                                            std::string* statusLine)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n";
    std::string request = head + std::string(body.begin(), body.end());
    // One write has to take the whole request; a short count is treated like an error.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return std::nullopt;
    }
    // Read until the body is complete: the printer may keep the
    // connection open despite "Connection: close".
    auto complete = [](const std::string& text) {
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        std::string lower = text.substr(0, end);
        for (auto& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t length = lower.find("content-length:");
        // "content-length:" is 15 characters long, and stoul skips the blank after it and stops at
        // the line end. With the header ending at 100 and a length of 50, the text is complete at
        // 154 octets: 154 - 100 - 4 = 50.
        if (length != std::string::npos)
            return text.size() - end - 4 >= std::stoul(lower.substr(length + 15));
        // Without a length the final empty chunk marks the end. The size test demands five octets
        // after the blank line, so that a header block which itself ends in "0" is not taken for
        // that chunk.
        return text.size() >= end + 9 && text.compare(text.size() - 5, 5, "0\r\n\r\n") == 0;
    };
    std::string response;
    for (int rounds = 0; rounds < 10000 && !complete(response); ++rounds) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most ten seconds for each piece. A timeout, an error or a closed connection
        // ends the loop, and whatever has arrived is still parsed below.
        if (poll(&p, 1, 10000) <= 0)
            break;
        char buffer[16384];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        response.append(buffer, static_cast<size_t>(n));
    }
    close(fd);

    size_t headerEnd = response.find("\r\n\r\n");
    // The status line stays untouched in this case. Past this point it is set even if the chunks
    // turn out to be broken, so the caller can show it.
    if (headerEnd == std::string::npos)
        return std::nullopt;
    std::string headers = response.substr(0, headerEnd);
    *statusLine = headers.substr(0, headers.find("\r\n"));
    std::string rest = response.substr(headerEnd + 4);
    std::string lower = headers;
    for (auto& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") == std::string::npos)
        return std::vector<uint8_t>(rest.begin(), rest.end());
    std::vector<uint8_t> decoded;
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t lineEnd = rest.find("\r\n", pos);
        if (lineEnd == std::string::npos)
            return std::nullopt;
        // The size is hexadecimal, and stoul stops at the first other character, so an extension
        // after a semicolon is ignored.
        size_t chunk = std::stoul(rest.substr(pos, lineEnd - pos), nullptr, 16);
        pos = lineEnd + 2;
        if (chunk == 0)
            break;
        if (pos + chunk > rest.size())
            return std::nullopt;
        decoded.insert(decoded.end(), rest.begin() + static_cast<long>(pos), rest.begin() + static_cast<long>(pos + chunk));
        // The 2 skips the line end behind the data. In "4\r\nabcd\r\n0\r\n\r\n" the data starts at
        // 3, and 3 + 4 + 2 = 9 is the "0" of the last chunk.
        pos += chunk + 2;
    }
    return decoded;
}

}  // namespace

TEST_F(KVIPPCupsPeer, GetPrinterAttributesFromIppEvePrinter)
{
    auto uri = _server->printerURI("Peer");
    ASSERT_TRUE(uri);
    auto request = KVMutableIPPPacket::mutableRequestWithOperation(0x000B);
    request->addValue(KVIPPValue::text(*uri), "printer-uri", 0x45);
    request->addValue(KVIPPValue::text("tester"), "requesting-user-name", 0x42);
    request->addKeywords(std::vector<std::string>{"all"}, "requested-attributes");

    std::string status;
    auto body = postIPP(*_server->printerPort("Peer"), "/ipp/print", *KVIPPPacketEncoding::dataRepresentationWithPayload(*request, true),
                        &status);
    ASSERT_TRUE(body) << status;
    // The blanks on both sides tie the match to the status code itself.
    EXPECT_NE(status.find(" 200 "), std::string::npos) << status;
    KVIPPError error = -1;
    auto reply = KVIPPPacketDecoding::packetWithDataRepresentation(*body, true, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    EXPECT_EQ(reply->statusCode(), 0);
    // A reply has to repeat the request-id of its request, which ties the two together.
    EXPECT_EQ(reply->requestId(), request->requestId());
    EXPECT_EQ(reply->stringForKey("printer-name"), "Peer");
    EXPECT_EQ(reply->numberForKey("printer-state"), KVIPPValue::integer(3));
    EXPECT_EQ(reply->attributeForKey("printer-state")->group(), 0x04);
    auto formats = reply->setOfStringsForKey("document-format-supported");
    ASSERT_TRUE(formats);
    EXPECT_EQ(formats->count("application/pdf"), 1u);
    std::string description = reply->sortedDescription();
    EXPECT_NE(description.find("    status: 0 (kIPPStatusOkay)"), std::string::npos);
    EXPECT_NE(description.find("    \"printer-state\" (enum):  3 [idle]"), std::string::npos);

    // The octets of the same reply go to libcups as well, so attributes that are not named above
    // are compared too.
    CupsMessage cups;
    ASSERT_TRUE(cupsRead(*body, cups));
    EXPECT_EQ(differences(*reply, cups.ipp, "reply"), "");
}
