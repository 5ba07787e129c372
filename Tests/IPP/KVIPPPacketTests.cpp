/*
 * Tests the packet model in memory: typed lookups, descriptions, copies, equality, and the editing
 * calls of the mutable packet. A packet is an ordered list in which group separators stand among
 * the attributes and count as entries, and a key may occur more than once. Lookups by key give the
 * last occurrence, while iteration shows them all. Most order checks go through keysOf, and
 * several tests start from the packet made by jobRequest. Request ids come from one counter shared
 * by the whole process, so a test that expects a fixed id sets the counter first.
 */
#include "KVIPPPacket.h"
#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"
#include "KVIPPTestBytes.h"
#include "KVMutableIPPPacket.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

// Flattens a packet to its keys in stored order so that order and grouping can be compared at
// once. An entry with tag 0 is a separator and appears as "--" and its group number, so group 0x02
// gives "--2".
std::vector<std::string> keysOf(const KVIPPPacket& packet)
{
    std::vector<std::string> keys;
    for (const auto& entry : packet)
        keys.push_back(entry.tag() == 0 ? "--" + std::to_string(entry.group()) : entry.key().value_or("?"));
    return keys;
}

// Makes ten entries: the separator, charset and language that the factory adds, one printer-uri,
// the 0x02 separator, and five job attributes. The key printer-uri is there in both groups on
// purpose, to show which one a lookup finds. Changing this list changes the counts, key lists and
// descriptions expected below.
std::shared_ptr<KVMutableIPPPacket> jobRequest()
{
    auto p = KVMutableIPPPacket::mutableRequestWithOperation(0x0002);
    p->addValue(KVIPPValue::text("ipp://a/printers/p"), "printer-uri", 0x45);
    p->addGroupSeparator(0x02);
    p->addKeywords(std::vector<std::string>{"one", "two", "three"}, "sides");
    p->addValue(KVIPPValue::nameWithLanguage({std::string("Report"), std::string("en")}), "job-name", 0x36);
    p->addEnum(5, "job-state");
    p->addBool(true, "fit");
    p->addValue(KVIPPValue::text("ipp://b/printers/q"), "printer-uri", 0x45);
    return p;
}

}  // namespace

TEST(KVIPPPacket, TypedQueries)
{
    auto p = jobRequest();
    EXPECT_EQ(p->count(), 10u);
    // Of two attributes with the same key the later one wins, here the one in group 0x02.
    EXPECT_EQ(p->stringForKey("printer-uri"), "ipp://b/printers/q");
    EXPECT_EQ(p->attributeForKey("printer-uri")->group(), 0x02);
    // A name with language answers string queries with its text alone.
    EXPECT_EQ(p->stringForKey("job-name"), "Report");
    EXPECT_EQ(p->stringForKey("sides"), std::nullopt);  // three values
    EXPECT_EQ(p->stringsForKey("sides"), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(p->setOfStringsForKey("sides"), (std::unordered_set<std::string>{"one", "two", "three"}));
    // Booleans, integers and enums all count as numbers. Strings are not converted: asking for the
    // numbers of a name gives nullopt.
    EXPECT_EQ(p->numberForKey("fit"), KVIPPValue::boolean(true));
    EXPECT_EQ(p->numberForKey("job-state"), KVIPPValue::integer(5));
    EXPECT_EQ(p->numbersForKey("job-name"), std::nullopt);
    EXPECT_EQ(p->stringForKey("job-state"), std::nullopt);
    EXPECT_EQ(p->valueForKey("job-state", 0x21), std::nullopt);  // enum, not integer
    // An enum is held as an integer value, so the tag alone tells the two apart and has to match
    // exactly.
    EXPECT_EQ(p->valueForKey("job-state", 0x23), KVIPPValue::integer(5));
    EXPECT_EQ(p->valuesForKey("sides", 0x44)->size(), 3u);
    // The singular queries give nullopt for an attribute with several values and do not pick the
    // first.
    EXPECT_EQ(p->valueForKey("sides", 0x44), std::nullopt);
    EXPECT_EQ(p->setOfValuesForKey("job-state", 0x21), std::nullopt);
    EXPECT_EQ(p->setOfValuesForKey("fit", 0x22)->count(KVIPPValue::boolean(true)), 1u);
    EXPECT_EQ(p->stringForKey("missing"), std::nullopt);
    EXPECT_EQ(p->attributeForKey("missing"), nullptr);
    EXPECT_EQ(p->operationName(), "Print-Job");
    auto keys = p->allKeys();
    // The test sorts the keys so as not to depend on their order. There are seven for ten entries,
    // since the two separators have no key and printer-uri is listed once.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"attributes-charset", "attributes-natural-language", "fit", "job-name",
                                              "job-state", "printer-uri", "sides"}));

    // Both languages differ, yet the set holds just the texts "a" and "b".
    auto names = KVMutableIPPPacket::mutableCollection();
    names->addValues({KVIPPValue::nameWithLanguage({std::string("a"), std::string("en")}),
                      KVIPPValue::nameWithLanguage({std::string("b"), std::string("de")})},
                     "n", 0x36);
    EXPECT_EQ(names->setOfStringsForKey("n"), (std::unordered_set<std::string>{"a", "b"}));
}

// Attributes are reached through the typed queries only: generic access by
// name does not compile.
template <class Packet>
concept NamesAnyValue = requires(Packet& p) { p.valueForKey(std::string_view("k")); };
// The call has to depend on a template parameter: an invalid call then makes the concept false,
// where outside a template it would stop the build.
template <class Packet>
concept SetsAnyValue = requires(Packet& p) { p.setValue(KVIPPValue::integer(1), std::string_view("k")); };
// Checked at compile time, so adding an overload that accepts these arguments breaks the build of
// this file.
static_assert(!NamesAnyValue<const KVIPPPacket> && !NamesAnyValue<KVMutableIPPPacket>);
static_assert(!SetsAnyValue<KVIPPPacket> && !SetsAnyValue<KVMutableIPPPacket>);

TEST(KVIPPPacket, Descriptions)
{
    auto p = jobRequest();
    // The request id is taken from the packet because the shared counter may stand anywhere when
    // this test runs. Separators become headings, and attributes keep the order in which they were
    // added.
    EXPECT_EQ(p->description(),
              "{\n"
              "    version: 1.1\n"
              "    request-id: " + std::to_string(p->requestId()) + "\n"
              "    operation: 2 (Print-Job)\n"
              "--------- operation ---------\n"
              "    \"attributes-charset\" (charset):  \"utf-8\"\n"
              "    \"attributes-natural-language\" (language):  \"en-us\"\n"
              "    \"printer-uri\" (uri):  \"ipp://a/printers/p\"\n"
              "--------- job ---------\n"
              "    \"sides\" (keyword):  [ \"one\", \"two\", \"three\" ]\n"
              "    \"job-name\" (name-lang):  \"Report\" (en)\n"
              "    \"job-state\" (enum):  5 [processing]\n"
              "    \"fit\" (boolean):  YES\n"
              "    \"printer-uri\" (uri):  \"ipp://b/printers/q\"\n"
              "}");
    EXPECT_EQ(p->sortedDescription(),
              "{\n"
              "    version: 1.1\n"
              "    request-id: " + std::to_string(p->requestId()) + "\n"
              "    operation: 2 (Print-Job)\n"
              "    \"attributes-charset\" (charset):  \"utf-8\"\n"
              "    \"attributes-natural-language\" (language):  \"en-us\"\n"
              "    \"fit\" (boolean):  YES\n"
              "    \"job-name\" (name-lang):  \"Report\" (en)\n"
              "    \"job-state\" (enum):  5 [processing]\n"
              "    \"printer-uri\" (uri):  \"ipp://b/printers/q\"\n"
              "    \"sides\" (keyword):  [ \"one\", \"two\", \"three\" ]\n"
              "}");

    // In a reply the same 16-bit field is shown as a status: 0x0406 is 4 * 256 + 6 = 1030. The id
    // is printed as a signed number, so 0xFFFFFFFF reads -1.
    auto reply = KVMutableIPPPacket::mutableResponseWithRequest(*p);
    reply->setOpcode(0x0406);
    reply->setRequestId(0xFFFFFFFF);
    EXPECT_EQ(reply->sortedDescription(),
              "{\n    version: 1.1\n    request-id: -1\n    status: 1030 (kIPPStatusErrorNotFound)\n"
              "    \"attributes-charset\" (charset):  \"utf-8\"\n"
              "    \"attributes-natural-language\" (language):  \"en-us\"\n}");

    // A collection prints its attributes without version, request id or operation.
    auto collection = KVMutableIPPPacket::mutableCollection();
    collection->addInteger(3, "copies");
    EXPECT_EQ(collection->description(), "{\n    \"copies\" (integer):  3\n}");
    // A packet made without a factory has version 1.1, id 0 and no attributes, and prints neither
    // an operation nor a status.
    KVMutableIPPPacket unset;
    EXPECT_EQ(unset.description(), "{\n    version: 1.1\n    request-id: 0\n}");
}

TEST(KVIPPPacket, AddingRefusesValuesThatDoNotFitAndCutsDates)
{
    auto p = KVMutableIPPPacket::mutableCollection();
    EXPECT_EQ(p->addValue(KVIPPValue::text("x"), "copies", 0x21), nullptr);
    // One value that does not fit the tag refuses the whole list, so no part of it is added and
    // the count stays 0.
    EXPECT_EQ(p->addValues({KVIPPValue::integer(1), KVIPPValue::text("x")}, "copies", 0x21), nullptr);
    EXPECT_EQ(p->count(), 0u);
    EXPECT_EQ(p->addValues({}, "empty", 0x44), nullptr);

    // Seconds are cut toward this reference point and not toward 1970. For the earlier date,
    // 978307187.3 becomes 978307188 (k2001 - 12), while plainly cutting the Unix time would give
    // 978307187.
    constexpr double k2001 = 978307200;
    p->addValue(KVIPPValue::date(k2001 + 12.7), "after", 0x31);
    p->addValue(KVIPPValue::date(k2001 - 12.7), "before", 0x31);
    EXPECT_EQ(p->valueForKey("after", 0x31), KVIPPValue::date(k2001 + 12));
    EXPECT_EQ(p->valueForKey("before", 0x31), KVIPPValue::date(k2001 - 12));

    // In memory the integer keeps its full width; it is narrowed to 32 bits only when it is
    // encoded.
    auto wide = p->addInteger(4294967301LL, "wide");
    EXPECT_EQ(wide->values().front().integerValue(), 4294967301LL);
}

// Each separator starts a new collection. Attributes before the first one are left out, the empty
// group 0x02 still gives an empty collection, and the final 0x05 with nothing after it gives none,
// so four separators make three collections.
TEST(KVIPPPacket, SeparatedCollections)
{
    auto p = std::make_shared<KVMutableIPPPacket>();
    p->addInteger(0, "before-any-group");
    p->addGroupSeparator(0x01);
    p->addInteger(1, "a");
    p->addInteger(2, "b");
    p->addGroupSeparator(0x02);
    p->addGroupSeparator(0x04);
    p->addInteger(3, "c");
    p->addGroupSeparator(0x05);
    auto collections = p->arrayOfSeparatedCollections();
    ASSERT_EQ(collections.size(), 3u);
    EXPECT_EQ(keysOf(*collections[0]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(collections[1]->count(), 0u);
    EXPECT_EQ(keysOf(*collections[2]), (std::vector<std::string>{"c"}));
    EXPECT_EQ(collections[2]->packetType(), KVIPPPacketTypeCollection);
}

TEST(KVIPPPacket, CopiesWithKeyFilters)
{
    auto p = jobRequest();
    p->setPayload(KVIPPOctets{1, 2});
    auto all = p->copy();
    EXPECT_EQ(*all, *p);
    EXPECT_EQ(all->packetType(), KVIPPPacketTypeRequest);
    EXPECT_EQ(all->payload(), p->payload());
    // copy() gives a packet that cannot be edited, even when the source is mutable; mutableCopy()
    // is the way to an editable one.
    EXPECT_EQ(dynamic_cast<KVMutableIPPPacket*>(all.get()), nullptr);
    EXPECT_EQ(*p->mutableCopy(), *p);
    // Here an empty set means no filter. The collection copy further down treats an empty set as
    // "no attributes" and needs nullopt to keep everything.
    EXPECT_EQ(*p->copyWithKeysInSet(KVIPPKeySet{}), *p);

    // The charset and language attributes and the separators stay although the set does not name
    // them, so the result is still a complete request. Both printer-uri entries are kept, each in
    // its group.
    auto filtered = p->copyWithKeysInSet(KVIPPKeySet{"printer-uri"});
    EXPECT_EQ(keysOf(*filtered), (std::vector<std::string>{"--1", "attributes-charset", "attributes-natural-language",
                                                            "printer-uri", "--2", "printer-uri"}));
    EXPECT_EQ(filtered->requestId(), p->requestId());
    EXPECT_EQ(filtered->stringForKey("printer-uri"), "ipp://b/printers/q");

    // As a collection the copy keeps no attribute the set does not name, not even the required
    // ones. Opcode, request id and payload are reset, while the version is carried over.
    auto asCollection = p->copyAsCollectionWithKeysInSet(KVIPPKeySet{"printer-uri"});
    EXPECT_EQ(keysOf(*asCollection), (std::vector<std::string>{"--1", "printer-uri", "--2", "printer-uri"}));
    EXPECT_EQ(asCollection->packetType(), KVIPPPacketTypeCollection);
    EXPECT_EQ(asCollection->opcode(), 0);
    EXPECT_EQ(asCollection->requestId(), 0u);
    EXPECT_FALSE(asCollection->payload().has_value());
    EXPECT_EQ(asCollection->ippVersionMinor(), 1);
    EXPECT_EQ(p->copyAsCollectionWithKeysInSet(KVIPPKeySet{})->count(), 2u);  // the separators
    EXPECT_EQ(p->copyAsCollectionWithKeysInSet(std::nullopt)->count(), p->count());
}

TEST(KVIPPPacket, EqualityAndIdenticalAttributes)
{
    auto a = jobRequest();
    // Encodes the request and reads it back as a reply, which gives equal content under another
    // packet type.
    auto reply = KVIPPPacketDecoding::packetWithDataRepresentation(
        *KVIPPPacketEncoding::dataRepresentationWithPayload(*a, true), true);
    ASSERT_EQ(reply->packetType(), KVIPPPacketTypeReply);
    EXPECT_EQ(*a, *reply);  // the packet type is not compared
    // Equal packets must have equal hashes, so the hash may not depend on the packet type either.
    EXPECT_EQ(a->hash(), reply->hash());
    auto b = a->mutableCopy();
    // An empty payload is not the same as no payload. Each change is undone before the next one,
    // so every inequality below has a single cause.
    b->setPayload(KVIPPOctets{});
    EXPECT_FALSE(*a == *b);
    b->setPayload(std::nullopt);
    b->setRequestId(a->requestId() + 1);
    EXPECT_FALSE(*a == *b);
    b->setRequestId(a->requestId());
    b->addInteger(1, "copies");
    EXPECT_FALSE(*a == *b);

    // Just the named keys are compared, so the extra "copies" in b does not matter here. A key
    // absent from both packets counts as equal, and one present on one side only does not.
    EXPECT_TRUE(a->areAttributes({"printer-uri", "missing", "sides"}, b.get()));
    EXPECT_FALSE(a->areAttributes({"copies"}, b.get()));
    EXPECT_TRUE(a->areAttributes({}, b.get()));
    // Without a packet to compare with the answer is false, even for an empty key list.
    EXPECT_FALSE(a->areAttributes({}, nullptr));
}

TEST(KVMutableIPPPacket, RequestsRepliesAndRequestIds)
{
    KVIPPTesting::setNextRequestId(1);
    auto first = KVMutableIPPPacket::mutableRequestWithOperation(0x0002);
    auto second = KVMutableIPPPacket::mutableRequestWithOperation(0x0002);
    EXPECT_EQ(first->requestId(), 1u);
    EXPECT_EQ(second->requestId(), 2u);
    // After 2147483647, the largest signed 32-bit value, the counter goes back to 1, so neither 0
    // nor a negative id is given out.
    KVIPPTesting::setNextRequestId(2147483647);
    EXPECT_EQ(KVMutableIPPPacket::mutableRequestWithOperation(2)->requestId(), 2147483647u);
    EXPECT_EQ(KVMutableIPPPacket::mutableRequestWithOperation(2)->requestId(), 1u);

    // Concurrent requests never share an id.
    KVIPPTesting::setNextRequestId(1);
    // Each thread fills a list of its own, so the id counter is what they share. The outer vector
    // has its final size before the threads take references into it.
    std::vector<std::vector<uint32_t>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i)
                list.push_back(KVMutableIPPPacket::mutableRequestWithOperation(2)->requestId());
        });
    // The lists may be read only after every thread has ended. 4 threads with 500 ids each must
    // then give 2000 different ones.
    for (auto& t : threads)
        t.join();
    std::unordered_set<uint32_t> unique;
    for (const auto& list : ids)
        unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), 2000u);

    EXPECT_EQ(first->ippVersionMajor(), 1);
    EXPECT_EQ(first->ippVersionMinor(), 1);
    EXPECT_EQ(first->opcode(), 2);
    EXPECT_EQ(first->packetType(), KVIPPPacketTypeRequest);
    EXPECT_EQ(keysOf(*first), (std::vector<std::string>{"--1", "attributes-charset", "attributes-natural-language"}));
    EXPECT_EQ(first->attributeForKey("attributes-charset")->tag(), 0x47);
    EXPECT_EQ(first->attributeForKey("attributes-natural-language")->tag(), 0x48);

    // Built without the factory, so it lacks charset and language. The reply has them all the
    // same, takes version and id from the request, and leaves "copies" behind.
    auto request = std::make_shared<KVMutableIPPPacket>();
    request->setIppVersionMajor(2);
    request->setIppVersionMinor(0);
    request->setRequestId(7);
    request->setOpcode(0x000B);
    request->addInteger(1, "copies");
    auto reply = KVMutableIPPPacket::mutableResponseWithRequest(*request);
    EXPECT_EQ(reply->ippVersionMajor(), 2);
    EXPECT_EQ(reply->ippVersionMinor(), 0);
    EXPECT_EQ(reply->requestId(), 7u);
    EXPECT_EQ(reply->statusCode(), 0);
    EXPECT_EQ(reply->packetType(), KVIPPPacketTypeReply);
    EXPECT_EQ(keysOf(*reply), keysOf(*first));
}

TEST(KVMutableIPPPacket, SettingRemovingAndMerging)
{
    auto p = KVMutableIPPPacket::mutableRequestWithOperation(2);
    p->addKeyword(std::string("a"), "k");
    p->addKeyword(std::string("b"), "k");
    p->addInteger(1, "n");
    // Setting nullopt removes every attribute with that key, here both.
    EXPECT_EQ(p->setValue(std::nullopt, "k", 0x44), nullptr);
    EXPECT_EQ(keysOf(*p), (std::vector<std::string>{"--1", "attributes-charset", "attributes-natural-language", "n"}));
    // The old value is removed even though the new one is refused, so a failed setValue leaves the
    // key absent.
    EXPECT_EQ(p->setValue(KVIPPValue::text("x"), "n", 0x21), nullptr);
    EXPECT_EQ(p->attributeForKey("n"), nullptr);
    // A null attribute, unlike a nullopt value, changes nothing: the charset is still among the
    // three entries.
    EXPECT_EQ(p->setAttribute(nullptr, "attributes-charset"), nullptr);
    EXPECT_EQ(p->count(), 3u);

    p->addKeyword(std::string("a"), "k");
    p->addGroupSeparator(0x02);
    p->addKeyword(std::string("b"), "k");
    // Removal reaches across groups and leaves the separators in place, even when a group becomes
    // empty. A missing key is ignored.
    p->removeAttributesForKey("k");
    p->removeAttributesForKey("missing");
    EXPECT_EQ(keysOf(*p), (std::vector<std::string>{"--1", "attributes-charset", "attributes-natural-language", "--2"}));

    // The key argument says which attributes to replace, while the new one keeps its own key. So
    // the charset disappears and "other-key" takes its place, at the end of the packet's current
    // group.
    KVIPPAttribute given("other-key", 0x21, 0x05, {KVIPPValue::integer(9)});
    auto set = p->setAttribute(&given, "attributes-charset");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->group(), 0x02);  // the current group, not the attribute's
    EXPECT_EQ(p->attributeForKey("attributes-charset"), nullptr);
    EXPECT_EQ(p->numberForKey("other-key"), KVIPPValue::integer(9));

    EXPECT_EQ(p->addKeywords(std::nullopt, "k"), nullptr);
    EXPECT_EQ(p->addKeyword(std::nullopt, "k"), nullptr);

    auto target = KVMutableIPPPacket::mutableRequestWithOperation(2);
    target->addValue(KVIPPValue::text("ipp://old"), "printer-uri", 0x45);
    target->addInteger(1, "copies");
    auto source = KVMutableIPPPacket::mutableRequestWithOperation(2);
    source->addValue(KVIPPValue::text("ipp://first"), "printer-uri", 0x45);
    source->addValue(KVIPPValue::text("ipp://new"), "printer-uri", 0x45);
    source->addInteger(2, "copies");
    // Merging removes the target's attribute and appends the source's, which is why printer-uri
    // moves behind copies. The source has the key twice, and just its last value arrives.
    target->mergeAttributesFromPacket(*source, KVIPPKeySet{"printer-uri"});
    EXPECT_EQ(keysOf(*target), (std::vector<std::string>{"--1", "attributes-charset", "attributes-natural-language",
                                                          "copies", "printer-uri"}));
    EXPECT_EQ(target->stringForKey("printer-uri"), "ipp://new");
    EXPECT_EQ(target->numberForKey("copies"), KVIPPValue::integer(1));
    // Without a key set all attributes are merged, in the order of the source. Its separator is
    // not copied, so a single "--1" remains.
    target->mergeAttributesFromPacket(*source);
    EXPECT_EQ(keysOf(*target), (std::vector<std::string>{"--1", "attributes-charset", "attributes-natural-language",
                                                          "printer-uri", "copies"}));
    EXPECT_EQ(target->numberForKey("copies"), KVIPPValue::integer(2));
}

TEST(KVMutableIPPPacket, CollectionsAndGroups)
{
    auto collection = KVMutableIPPPacket::mutableCollection();
    // A collection stores no separator, but the call still changes the current group, which later
    // attributes take over.
    EXPECT_EQ(collection->addGroupSeparator(0x04), nullptr);
    EXPECT_EQ(collection->count(), 0u);
    EXPECT_EQ(collection->currentGroup(), 0x04);
    EXPECT_EQ(collection->addInteger(1, "x")->group(), 0x04);

    auto p = KVMutableIPPPacket::mutableRequestWithOperation(2);
    // The argument is a request and not a collection, so nothing is added, not even the separator.
    p->addCollection(*KVMutableIPPPacket::mutableRequestWithOperation(2), 0x02);
    EXPECT_EQ(p->count(), 3u);
    p->addCollection(*collection, 0x02);
    EXPECT_EQ(keysOf(*p), (std::vector<std::string>{"--1", "attributes-charset", "attributes-natural-language", "--2",
                                                     "x"}));
    // The added attribute has neither its former group 0x04 nor the separator's 0x02, but 0x01,
    // the group p was in before the call.
    EXPECT_EQ(p->attributeForKey("x")->group(), 0x01);

    // A stored collection is a snapshot.
    auto media = KVMutableIPPPacket::mutableCollection();
    media->addInteger(21000, "x-dimension");
    p->addValue(KVIPPValue::collection(media), "media-col", 0x34);
    // Added after the value was stored, so the stored collection must still have one entry. It is
    // also of the type that cannot be edited.
    media->addInteger(29700, "y-dimension");
    auto stored = p->valueForKey("media-col", 0x34)->collectionValue();
    EXPECT_EQ(stored->count(), 1u);
    EXPECT_EQ(dynamic_cast<const KVMutableIPPPacket*>(stored.get()), nullptr);
}

// Removing entries shifts those behind them, so the lookup by key has to be kept in step with the
// list. Fifty of the 150 keys are removed with two entries each, which leaves 200 entries and 100
// keys.
TEST(KVMutableIPPPacket, IndexFollowsManyAddsAndRemovals)
{
    auto p = KVMutableIPPPacket::mutableCollection();
    for (int i = 0; i < 300; ++i)
        p->addInteger(i, "key-" + std::to_string(i % 150));  // every key twice
    for (int i = 0; i < 150; i += 3)
        p->removeAttributesForKey("key-" + std::to_string(i));
    EXPECT_EQ(p->count(), 200u);
    EXPECT_EQ(p->allKeys().size(), 100u);
    for (int i = 0; i < 150; ++i) {
        // Key i was added with the values i and i + 150. A surviving key must give the later one:
        // key-1 holds 1 and 151 and answers 151.
        auto n = p->numberForKey("key-" + std::to_string(i));
        if (i % 3 == 0)
            EXPECT_EQ(n, std::nullopt) << i;
        else
            EXPECT_EQ(n, KVIPPValue::integer(i + 150)) << i;
    }
}
