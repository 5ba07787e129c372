#include <gtest/gtest.h>

#include <string>

#include "KVConfigurationMasking.h"

namespace {

struct MaskingCase {
    const char* what;
    std::string text;
    std::string masked;
};

const MaskingCase kCases[] = {
    {"device URI", "DeviceURI ipp://alice:s3cret@printhost/ipp/print\n",
     "DeviceURI ipp://alice:******@printhost/ipp/print\n"},
    {"CRLF lines, port kept", "<Printer Lab>\r\nDeviceURI smb://bob:pw@host:445/q\r\nInfo Lab\r\n",
     "<Printer Lab>\r\nDeviceURI smb://bob:**@host:445/q\r\nInfo Lab\r\n"},
    {"no final newline", "DeviceURI lpd://u:p@h/queue", "DeviceURI lpd://u:*@h/queue"},
    {"directive in any case, indented", "  deviceuri\tipps://u:secret@h/x\n", "  deviceuri\tipps://u:******@h/x\n"},
    {"inside a comment", "# was ipps://carol:hunter2@relay.example:443/x (moved)\n",
     "# was ipps://carol:*******@relay.example:443/x (moved)\n"},
    {"two in one line", "a http://u:one@h1/ b https://v:two@h2/\n", "a http://u:***@h1/ b https://v:***@h2/\n"},
    {"between quotes", "Attribute \"uri=ipp://e:pw@h/\"\n", "Attribute \"uri=ipp://e:**@h/\"\n"},
    {"at-sign in the password", "DeviceURI ipp://dave:p@ss@host/\n", "DeviceURI ipp://dave:****@host/\n"},
    {"escaped password", "DeviceURI smb://u:p%40ss@h/\n", "DeviceURI smb://u:******@h/\n"},
    {"non-ASCII password", "DeviceURI ipp://u:p\xC3\xA4ss@h/\n", "DeviceURI ipp://u:****@h/\n"},
    {"URI in another URI's query", "DeviceURI ipp://host/x?next=http://f:pw@g/\n",
     "DeviceURI ipp://host/x?next=http://f:**@g/\n"},
    {"both passwords of a URI nested in another's query",
     "DeviceURI ipp://alice:outer@host/p?next=http://bob:inner@relay/x\n",
     "DeviceURI ipp://alice:*****@host/p?next=http://bob:*****@relay/x\n"},
    {"SMB printer behind a workgroup", "DeviceURI smb://WORKGROUP/bob:pw@server/queue\n",
     "DeviceURI smb://WORKGROUP/bob:**@server/queue\n"},
    {"blank before the at-sign", "refused ipps://bob:pw @host/q\n", "refused ipps://bob:***@host/q\n"},
    {"blank, then two at-signs", "x ipps://bob:pw @@host/q\n", "x ipps://bob:****@host/q\n"},
    {"blank inside the password", "x ipp://bob:pass word@host/\n", "x ipp://bob:*********@host/\n"},
    {"many URIs in one run", "a://b://c://u:pw@h/d://e\n", "a://b://c://u:**@h/d://e\n"},
    {"bytes that are not UTF-8 kept", "\xFF\xFE DeviceURI ipp://u:pw@h\n", "\xFF\xFE DeviceURI ipp://u:**@h\n"},
    // Nothing to mask: every byte stays.
    {"user without password", "DeviceURI ipp://bob@host/x\n", "DeviceURI ipp://bob@host/x\n"},
    {"empty password", "DeviceURI ipp://bob:@host/x\n", "DeviceURI ipp://bob:@host/x\n"},
    {"host and port", "DeviceURI socket://192.0.2.7:9100\n", "DeviceURI socket://192.0.2.7:9100\n"},
    {"at-sign in the path", "DeviceURI http://host:631/a@b\n", "DeviceURI http://host:631/a@b\n"},
    {"no scheme", "x ://a:b@c and 1://d:e@f\n", "x ://a:b@c and 1://d:e@f\n"},
    {"cupsd.conf without URIs", "Listen localhost:631\n<Location />\n  Order allow,deny\n</Location>\n",
     "Listen localhost:631\n<Location />\n  Order allow,deny\n</Location>\n"},
    {"port, then a mail address further on", "ipp://host:631 is down, mail admin@example.com\n",
     "ipp://host:631 is down, mail admin@example.com\n"},
    {"port, then an at-sign standing alone", "ipp://host:631 @ 10:00\n", "ipp://host:631 @ 10:00\n"},
    {"SMB share without a user", "DeviceURI smb://WORKGROUP/server/queue\n", "DeviceURI smb://WORKGROUP/server/queue\n"},
    {"empty text", "", ""},
};

}  // namespace

TEST(KVConfigurationMasking, MasksEveryPasswordAndKeepsEveryOtherByte)
{
    for (const auto& c : kCases) {
        EXPECT_EQ(KVConfigurationMaskingPasswords(c.text), c.masked) << c.what;
        // Where ASCII passwords stand: masking those bytes gives the same.
        if (c.text.size() == c.masked.size()) {
            std::string masked = c.text;
            for (auto [offset, length] : KVConfigurationPasswordRanges(c.text)) {
                masked.replace(offset, length, length, '*');
            }
            EXPECT_EQ(masked, c.masked) << c.what;
        }
    }
}
