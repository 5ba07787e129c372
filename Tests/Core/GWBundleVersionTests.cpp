/*
 * Pins how GWBundleVersion reads, prints and orders versions, through its two text forms and the
 * appcast attribute that carries the numeric one. The build number holds the release stage: in the
 * cases below d starts at 0, a at 250, b at 500 and a final release at 750. Ordering relies on
 * this, as a beta's build is smaller than the final one's.
 */
#include <gtest/gtest.h>

#include "GWBundleVersion.h"

namespace {

struct ReadableCase {
    const char* text;
    unsigned major, minor, bugfix, build;
    const char* readsBack;
};

TEST(GWBundleVersion, ParsesReadableTexts)
{
    const ReadableCase cases[] = {
        {"1.2.3b4", 1, 2, 3, 504, "1.2.3b4"},
        {"1.2.3", 1, 2, 3, 750, "1.2.3"},
        {"1.2", 1, 2, 0, 750, "1.2"},
        {"1.2.3.5", 1, 2, 3, 755, "1.2.3.5"},
        {"2.0B1", 2, 0, 0, 501, "2.0b1"},
        {"1.0b", 1, 0, 0, 500, "1.0b0"},
        {"1.0b300", 1, 0, 0, 749, "1.0b249"},
        {"300.1.1", 44, 1, 1, 750, "44.1.1"},
        {"1.2d0", 1, 2, 0, 0, "1.2d0"},
        {"3.1a7", 3, 1, 0, 257, "3.1a7"},
        {"1.2.3.9b", 1, 2, 3, 509, "1.2.3b9"},  // no stage number: the fourth component
        {"x.y", 0, 0, 0, 750, "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = GWBundleVersion::initWithReadableString(std::string(c.text));
        EXPECT_TRUE(v.isValid());
        EXPECT_EQ(v.major(), c.major);
        EXPECT_EQ(v.minor(), c.minor);
        EXPECT_EQ(v.bugfix(), c.bugfix);
        EXPECT_EQ(v.build(), c.build);
        EXPECT_EQ(v.readableString(), c.readsBack);
    }
    EXPECT_FALSE(GWBundleVersion::initWithReadableString(std::nullopt).isValid());
}

TEST(GWBundleVersion, NumericForm)
{
    auto final123 = GWBundleVersion::initWithReadableString(std::string("1.2.3"));
    // Without its dots this is 01 02 03 750: two digits each for major, minor and bugfix, three
    // for the build. The dots fall inside the fields, not between them.
    EXPECT_EQ(final123.launchServicesString(), "01020.37.50");
    EXPECT_EQ(final123.description(), "1.2.3 (01020.37.50)");
    EXPECT_EQ(GWBundleVersion::initWithReadableString(std::string("10.6.8b2")).launchServicesString(), "10060.85.02");

    // Surrounding white space and absent dots are accepted, and digits after the ninth leave the
    // result alone. A lost leading zero, a dot in another place or a foreign character is refused.
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"01020.37.50", true},   {" \t01020.37.50\n", true}, {"01020375011", true},
        {"1020.37.50", false},   {"01020-37.50", false},     {"0102.037.50", false},
        {"01020.37.5x", false},  {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = GWBundleVersion::initWithLaunchServicesString(std::string(c.text));
        EXPECT_EQ(v.isValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(v.major(), 1);
            EXPECT_EQ(v.minor(), 2);
            EXPECT_EQ(v.bugfix(), 3);
            EXPECT_EQ(v.build(), 750);
        } else {
            // A refused text leaves no half-read fields behind.
            EXPECT_EQ(v.packedValue(), 0u);
        }
    }
}

TEST(GWBundleVersion, AppcastAttribute)
{
    auto v = GWBundleVersion::initWithAppcast(
        R"(<item><enclosure url="x" sparkle:version="02010.25.03" length="1"/></item>)");
    EXPECT_TRUE(v.isValid());
    EXPECT_EQ(v.readableString(), "2.1.2b3");
    // The attribute's closing quote is required. Further down, a 0xff byte, which UTF-8 cannot
    // contain, spoils the text although the attribute after it is complete.
    EXPECT_FALSE(GWBundleVersion::initWithAppcast("sparkle:version=\"02010.25.03").isValid());
    EXPECT_FALSE(GWBundleVersion::initWithAppcast("no version here").isValid());
    EXPECT_FALSE(GWBundleVersion::initWithAppcast("\xff sparkle:version=\"02010.25.03\"").isValid());
}

TEST(GWBundleVersion, Ordering)
{
    auto v = [](const char* t) { return GWBundleVersion::initWithReadableString(std::string(t)); };
    EXPECT_EQ(v("1.2.3b4").compare(v("1.2.3")), -1);
    // The bugfix number outranks the stage: 1.2.4d0 is later although its build is 0 against 750.
    EXPECT_TRUE(v("1.2.3").isLessThan(v("1.2.4d0")));
    EXPECT_TRUE(v("1.2.3").isEqual(v("1.2.3")));
    EXPECT_TRUE(v("2.0").isGreaterThan(v("1.99.99")));
    EXPECT_TRUE(v("1.2.3").isGreaterThanOrEqualTo(v("1.2.3")));
    // These two compare as different yet share a hash, so equal hashes do not mean equal versions.
    EXPECT_EQ(v("1.2.3b4").hash(), v("1.2.3").hash());
}

}  // namespace
