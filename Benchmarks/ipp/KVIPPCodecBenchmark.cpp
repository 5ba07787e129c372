// Decoding and encoding the same IPP messages with our codec and with
// libcups: real CUPS job control files, and a large reply listing 16
// printers (about 2,000 attributes, the same attribute names in each
// printer's group, and a media-col-database collection for each, as a
// printer list is). Prints messages per second for each and the ratio
// ours / libcups; each row's label says what it measures.
//
// Both sides do the same work per message. Decoding ends with the message
// freed (ippDelete for libcups, the packet's release for ours). Encoding
// writes into a new vector per message, sized once for the whole message:
// ours sizes its own, and libcups' write callback appends to a vector
// reserved to the message's length beforehand, so that neither pays for a
// growing buffer.

#include "KVCupsMemoryIO.h"
#include "KVIPPPacket.h"
#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"
#include "KVMutableIPPPacket.h"

#include <benchmark/benchmark.h>
#include <cups/ipp.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Messages = std::vector<std::vector<uint8_t>>;

// Reads each file in the fixture folder whose name starts with "control-" as one message. With no
// match the result is empty, which `main` checks for; a missing folder makes the iterator throw.
Messages loadControlFiles()
{
    Messages messages;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(KVIPP_FIXTURE_DIR))
        if (entry.path().filename().string().rfind("control-", 0) == 0)
            paths.push_back(entry.path());
    // Directory iteration has no defined order, so sorting keeps the messages in the same sequence
    // on every machine.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return messages;
}

// 16 printers with 120 plain attributes and one media-col-database each give 16 * 121 = 1,936
// attributes, before those at the head of the reply.
constexpr int kPrinters = 16;
constexpr int kMediaEntries = 25;

// One printer's group: 120 attributes of five kinds, then its media-col-
// database. Every printer has the same attribute names.
void addPrinter(KVMutableIPPPacket& p, int printer)
{
    // The separator has to come before the attributes, as it opens the group they belong to;
    // without it the printers would run together in one group.
    p.addGroupSeparator(0x04);
    const std::string who = std::to_string(printer);
    // Each of the 24 turns adds one attribute of each kind. The suffix keeps names distinct within
    // a printer, while the printer number goes into values alone: printer 3 at turn 7 stores 307
    // under "copies-default-7".
    for (int i = 0; i < 24; ++i) {
        std::string n = std::to_string(i);
        p.addKeywords(std::vector<std::string>{"one-sided", "two-sided-long-edge", "two-sided-short-edge"},
                      "sides-supported-" + n);
        p.addInteger(printer * 100 + i, "copies-default-" + n);
        p.addValue(KVIPPValue::text("ipp://printer.example.com:631/printers/p" + who + "/" + n),
                   "printer-uri-supported-" + n, 0x45);
        p.addValue(KVIPPValue::nameWithLanguage({"Printer " + who + " tray " + n, std::string("en")}),
                   "printer-info-" + n, 0x35);
        p.addBool(i % 2 == 0, "color-supported-" + n);
    }
    // Builds one attribute with 25 collection values, each holding a nested media-size collection.
    // The dimensions differ by entry, so entry 3 is 10003 by 20003.
    std::vector<KVIPPValue> database;
    for (int i = 0; i < kMediaEntries; ++i) {
        auto size = KVMutableIPPPacket::mutableCollection();
        size->addInteger(10000 + i, "x-dimension");
        size->addInteger(20000 + i, "y-dimension");
        auto media = KVMutableIPPPacket::mutableCollection();
        media->addValue(KVIPPValue::collection(size), "media-size", 0x34);
        media->addKeyword(std::string("stationery"), "media-type");
        media->addKeyword(std::string("auto"), "media-source");
        media->addInteger(423, "media-bottom-margin");
        media->addInteger(423, "media-top-margin");
        database.push_back(KVIPPValue::collection(media));
    }
    p.addValues(database, "media-col-database", 0x34);
}

// Builds the reply with our own packet classes and encodes it once; both codecs then work from
// these same bytes.
std::vector<uint8_t> largeMessage()
{
    auto request = KVMutableIPPPacket::mutableRequestWithOperation(0x4002);  // CUPS-Get-Printers
    auto p = KVMutableIPPPacket::mutableResponseWithRequest(*request);
    p->addValue(KVIPPValue::text("successful-ok"), "status-message", 0x41);
    for (int printer = 0; printer < kPrinters; ++printer)
        addPrinter(*p, printer);
    return *KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true);
}

// Returns a message the caller must free with ippDelete, or null after freeing the partial one
// itself. The reader only points at `bytes`, which must stay alive during the call.
ipp_t* cupsDecode(const std::vector<uint8_t>& bytes)
{
    ipp_t* ipp = ippNew();
    KVCupsMemoryReader reader{&bytes};
    // The 1 asks for a blocking read, so one call goes through all attributes; any state other
    // than IPP_STATE_DATA means the message was not read to their end.
    if (ippReadIO(&reader, KVCupsReadFromMemory, 1, nullptr, ipp) != IPP_STATE_DATA) {
        ippDelete(ipp);
        return nullptr;
    }
    return ipp;
}

// Both sets are built on the first call and live until the program ends, so the returned
// references stay valid. Any name other than "control" selects the large reply.
const Messages& messagesNamed(const std::string& set)
{
    static const Messages control = loadControlFiles();
    static const Messages large = {largeMessage()};
    return set == "control" ? control : large;
}

// What the message set is, for the rows' labels: its messages, attributes
// (top level, as libcups counts them) and distinct attribute names.
std::string describe(const std::string& set, const Messages& messages)
{
    size_t attributes = 0;
    std::set<std::string> names;
    for (const auto& m : messages) {
        ipp_t* ipp = cupsDecode(m);
        if (!ipp)
            continue;
        for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
            // libcups lists group separators as attributes without a name; skipping them keeps
            // them out of both counts.
            if (const char* name = ippGetName(a)) {
                ++attributes;
                names.insert(name);
            }
        }
        ippDelete(ipp);
    }
    const bool one = messages.size() == 1;
    std::string what = set == "control" ? (one ? "job control file" : "job control files")
                                        : (one ? "printer-list reply" : "printer-list replies");
    return std::to_string(messages.size()) + " " + what + ", " + std::to_string(attributes) + " attributes, " +
           std::to_string(names.size()) + " names";
}

// Caches the descriptions, because the library may call a benchmark function several times while
// it settles the iteration count, and `describe` decodes every message.
const std::string& labelOf(const std::string& set)
{
    static const std::string control = describe("control", messagesNamed("control"));
    static const std::string large = describe("large", messagesNamed("large"));
    return set == "control" ? control : large;
}

void decodeOurs(benchmark::State& state, const std::string& set)
{
    const Messages& messages = messagesNamed(set);
    for (auto _ : state) {
        // One iteration handles the whole set, and `packet` goes out of scope at the end of each
        // turn, so its release falls inside the timed part.
        for (const auto& m : messages) {
            KVIPPError error = -1;
            auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(m, true, &error);
            if (error != kIPPErrorNone)
                state.SkipWithError("decoding failed");
            benchmark::DoNotOptimize(packet);
        }
    }
    // Items are messages, not iterations: a set of one counts 1 per iteration, a set of five would
    // count 5. This makes the rates of sets of different sizes comparable.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
    state.SetLabel("decode, then free: " + labelOf(set));
}

void decodeCups(benchmark::State& state, const std::string& set)
{
    const Messages& messages = messagesNamed(set);
    for (auto _ : state) {
        for (const auto& m : messages) {
            ipp_t* ipp = cupsDecode(m);
            if (!ipp)
                state.SkipWithError("libcups could not read the message");
            benchmark::DoNotOptimize(ipp);
            // Freed inside the loop to match the release of our packet in `decodeOurs`. After a
            // failed read `ipp` is null, which ippDelete accepts.
            ippDelete(ipp);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
    state.SetLabel("decode, then free: " + labelOf(set));
}

void encodeOurs(benchmark::State& state, const std::string& set)
{
    // The packets are decoded before timing starts and reused in each iteration, so the loop
    // measures encoding alone.
    std::vector<std::shared_ptr<KVIPPPacket>> packets;
    for (const auto& m : messagesNamed(set))
        packets.push_back(KVIPPPacketDecoding::packetWithDataRepresentation(m, true));
    for (auto _ : state) {
        for (const auto& p : packets) {
            auto bytes = KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true);
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
    state.SetLabel("encode into a new vector sized once: " + labelOf(set));
}

void encodeCups(benchmark::State& state, const std::string& set)
{
    std::vector<ipp_t*> messages;
    // Runs parallel to `messages`: `lengths[i]` is the original size of message i, used to reserve
    // its output.
    std::vector<size_t> lengths;
    for (const auto& m : messagesNamed(set)) {
        messages.push_back(cupsDecode(m));
        lengths.push_back(m.size());
    }
    for (auto _ : state) {
        for (size_t i = 0; i < messages.size(); ++i) {
            ipp_t* ipp = messages[i];
            std::vector<uint8_t> bytes;
            bytes.reserve(lengths[i]);
            // ippWriteIO continues from the message's state, which is already IPP_STATE_DATA after
            // reading or after an earlier write. Without the reset it would write nothing and
            // still return IPP_STATE_DATA, so the check below would not notice.
            ippSetState(ipp, IPP_STATE_IDLE);
            if (ippWriteIO(&bytes, KVCupsWriteToMemory, 1, nullptr, ipp) != IPP_STATE_DATA)
                state.SkipWithError("libcups could not write the message");
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
    state.SetLabel("encode into a new vector sized once: " + labelOf(set));
    // These messages are reused across iterations, so they are freed once, after the timed loop.
    for (ipp_t* ipp : messages)
        ippDelete(ipp);
}

// Keeps messages per second by benchmark name for the closing ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median speaks for the benchmark.
        for (const auto& run : runs) {
            // The library derives this counter from SetItemsProcessed; a run that lacks it leaves
            // no rate behind.
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end())
                continue;
            std::string name = run.benchmark_name();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median")
                    continue;
                // An aggregate's full name carries a "_median" suffix. The function name is the
                // plain registered one, such as "decode/ours/control", which is the key `main`
                // looks up.
                name = run.run_name.function_name;
                medians.insert(name);
            } else if (medians.count(name)) {
                // Once a median is stored, a single repetition must not overwrite it. Without
                // medians the last run reported for a name wins.
                continue;
            }
            rates[name] = it->second.value;
        }
        // Passes every run on, including those skipped above, so the usual console output stays
        // complete.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv)
{
    // This first call also builds both message sets, so that work is done before any benchmark
    // runs.
    if (messagesNamed("control").empty()) {
        std::fprintf(stderr, "no control files in %s\n", KVIPP_FIXTURE_DIR);
        return 1;
    }
    // Registered at run time so that one function serves both sets; the names follow the pattern
    // work/codec/set, from which the closing table rebuilds its keys.
    for (const std::string set : {"control", "large"}) {
        benchmark::RegisterBenchmark(("decode/ours/" + set).c_str(), decodeOurs, set);
        benchmark::RegisterBenchmark(("decode/libcups/" + set).c_str(), decodeCups, set);
        benchmark::RegisterBenchmark(("encode/ours/" + set).c_str(), encodeOurs, set);
        benchmark::RegisterBenchmark(("encode/libcups/" + set).c_str(), encodeCups, set);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-8s %-8s %16s %16s %8s  %s\n", "work", "messages", "ours msg/s", "libcups msg/s", "ratio",
                "what");
    for (const std::string work : {"decode", "encode"}) {
        for (const std::string set : {"control", "large"}) {
            // Looking up a missing name yields 0, for instance when a command-line filter left
            // that benchmark out. The check below then drops the row, which also avoids dividing
            // by zero.
            double ours = reporter.rates[work + "/ours/" + set];
            double cups = reporter.rates[work + "/libcups/" + set];
            if (ours > 0 && cups > 0)
                std::printf("%-8s %-8s %16.0f %16.0f %7.2fx  %s\n", work.c_str(), set.c_str(), ours, cups, ours / cups,
                            labelOf(set).c_str());
        }
    }
    benchmark::Shutdown();
    return 0;
}
