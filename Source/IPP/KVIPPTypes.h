#pragma once

// Tags, result codes and the vocabulary tables shared by the IPP codec.

#include <cstdint>
#include <string>

// Delimiter (group) tags. A group is held as the delimiter tag that opened it
// (a signed 32-bit number, as packets and attributes keep it); None is the
// group of attributes added before any group and of collection members.
enum class KVIPPGroupTag : int32_t {
    None = 0x00,
    Operation = 0x01,
    Job = 0x02,
    EndOfAttributes = 0x03,
    Printer = 0x04,
    Unsupported = 0x05,
    Subscription = 0x06,
    EventNotification = 0x07,
};

// Value tags, held as signed 32-bit numbers by attributes and the adding
// operations.
enum class KVIPPValueTag : int32_t {
    Unsupported = 0x10,
    Default = 0x11,
    Unknown = 0x12,
    NoValue = 0x13,
    NotSettable = 0x15,
    DeleteAttribute = 0x16,
    AdminDefine = 0x17,
    Integer = 0x21,
    Boolean = 0x22,
    Enum = 0x23,
    OctetString = 0x30,
    DateTime = 0x31,
    Resolution = 0x32,
    RangeOfInteger = 0x33,
    BeginCollection = 0x34,
    TextWithLanguage = 0x35,
    NameWithLanguage = 0x36,
    EndCollection = 0x37,
    TextWithoutLanguage = 0x41,
    NameWithoutLanguage = 0x42,
    Keyword = 0x44,
    URI = 0x45,
    URIScheme = 0x46,
    Charset = 0x47,
    NaturalLanguage = 0x48,
    MimeMediaType = 0x49,
    MemberAttrName = 0x4A,
};

// The codec's result codes.
enum class KVIPPResultCode : int32_t {
    None = 0,
    VersionNotSupported = 100,
    NonCompliantPacket = 101,
    InvalidPacket = 102,
    CharacterSetNotSupported = 103,
    InvalidArgument = 104,
    ConnectionFailed = 200,
    NoResponse = 201,
    NonZeroStatus = 500,
};

constexpr int32_t KVIPPNumber(KVIPPGroupTag tag) { return static_cast<int32_t>(tag); }
constexpr int32_t KVIPPNumber(KVIPPValueTag tag) { return static_cast<int32_t>(tag); }
constexpr int32_t KVIPPNumber(KVIPPResultCode code) { return static_cast<int32_t>(code); }

// The same numbers as the signed 32-bit values the packet interface takes.
constexpr int32_t kIPPGroupNone = KVIPPNumber(KVIPPGroupTag::None);
constexpr int32_t kIPPGroupOperation = KVIPPNumber(KVIPPGroupTag::Operation);
constexpr int32_t kIPPGroupJob = KVIPPNumber(KVIPPGroupTag::Job);
constexpr int32_t kIPPTagEndOfAttributes = KVIPPNumber(KVIPPGroupTag::EndOfAttributes);
constexpr int32_t kIPPGroupPrinter = KVIPPNumber(KVIPPGroupTag::Printer);
constexpr int32_t kIPPGroupUnsupported = KVIPPNumber(KVIPPGroupTag::Unsupported);
constexpr int32_t kIPPGroupSubscription = KVIPPNumber(KVIPPGroupTag::Subscription);
constexpr int32_t kIPPGroupEventNotification = KVIPPNumber(KVIPPGroupTag::EventNotification);

constexpr int32_t kIPPTagUnsupported = KVIPPNumber(KVIPPValueTag::Unsupported);
constexpr int32_t kIPPTagDefault = KVIPPNumber(KVIPPValueTag::Default);
constexpr int32_t kIPPTagUnknown = KVIPPNumber(KVIPPValueTag::Unknown);
constexpr int32_t kIPPTagNoValue = KVIPPNumber(KVIPPValueTag::NoValue);
constexpr int32_t kIPPTagNotSettable = KVIPPNumber(KVIPPValueTag::NotSettable);
constexpr int32_t kIPPTagDeleteAttribute = KVIPPNumber(KVIPPValueTag::DeleteAttribute);
constexpr int32_t kIPPTagAdminDefine = KVIPPNumber(KVIPPValueTag::AdminDefine);
constexpr int32_t kIPPTagInteger = KVIPPNumber(KVIPPValueTag::Integer);
constexpr int32_t kIPPTagBoolean = KVIPPNumber(KVIPPValueTag::Boolean);
constexpr int32_t kIPPTagEnum = KVIPPNumber(KVIPPValueTag::Enum);
constexpr int32_t kIPPTagOctetString = KVIPPNumber(KVIPPValueTag::OctetString);
constexpr int32_t kIPPTagDateTime = KVIPPNumber(KVIPPValueTag::DateTime);
constexpr int32_t kIPPTagResolution = KVIPPNumber(KVIPPValueTag::Resolution);
constexpr int32_t kIPPTagRangeOfInteger = KVIPPNumber(KVIPPValueTag::RangeOfInteger);
constexpr int32_t kIPPTagBeginCollection = KVIPPNumber(KVIPPValueTag::BeginCollection);
constexpr int32_t kIPPTagTextWithLanguage = KVIPPNumber(KVIPPValueTag::TextWithLanguage);
constexpr int32_t kIPPTagNameWithLanguage = KVIPPNumber(KVIPPValueTag::NameWithLanguage);
constexpr int32_t kIPPTagEndCollection = KVIPPNumber(KVIPPValueTag::EndCollection);
constexpr int32_t kIPPTagTextWithoutLanguage = KVIPPNumber(KVIPPValueTag::TextWithoutLanguage);
constexpr int32_t kIPPTagNameWithoutLanguage = KVIPPNumber(KVIPPValueTag::NameWithoutLanguage);
constexpr int32_t kIPPTagKeyword = KVIPPNumber(KVIPPValueTag::Keyword);
constexpr int32_t kIPPTagURI = KVIPPNumber(KVIPPValueTag::URI);
constexpr int32_t kIPPTagURIScheme = KVIPPNumber(KVIPPValueTag::URIScheme);
constexpr int32_t kIPPTagCharset = KVIPPNumber(KVIPPValueTag::Charset);
constexpr int32_t kIPPTagNaturalLanguage = KVIPPNumber(KVIPPValueTag::NaturalLanguage);
constexpr int32_t kIPPTagMimeMediaType = KVIPPNumber(KVIPPValueTag::MimeMediaType);
constexpr int32_t kIPPTagMemberAttrName = KVIPPNumber(KVIPPValueTag::MemberAttrName);

// Result codes travel as signed 32-bit numbers (the collector logs and
// compares them as such).
using KVIPPError = int32_t;
constexpr KVIPPError kIPPErrorNone = KVIPPNumber(KVIPPResultCode::None);
constexpr KVIPPError kIPPErrorVersionNotSupported = KVIPPNumber(KVIPPResultCode::VersionNotSupported);
constexpr KVIPPError kIPPErrorNonCompliantPacket = KVIPPNumber(KVIPPResultCode::NonCompliantPacket);
constexpr KVIPPError kIPPErrorInvalidPacket = KVIPPNumber(KVIPPResultCode::InvalidPacket);
constexpr KVIPPError kIPPErrorCharacterSetNotSupported = KVIPPNumber(KVIPPResultCode::CharacterSetNotSupported);
constexpr KVIPPError kIPPErrorInvalidArgument = KVIPPNumber(KVIPPResultCode::InvalidArgument);
constexpr KVIPPError kIPPErrorConnectionFailed = KVIPPNumber(KVIPPResultCode::ConnectionFailed);
constexpr KVIPPError kIPPErrorNoResponse = KVIPPNumber(KVIPPResultCode::NoResponse);
constexpr KVIPPError kIPPErrorNonZeroStatus = KVIPPNumber(KVIPPResultCode::NonZeroStatus);

enum class KVIPPTextEncoding { UTF8, USASCII, ISOLatin1 };

using KVIPPPacketType = int32_t;
enum : int32_t {
    KVIPPPacketTypeUnset = 0,
    KVIPPPacketTypeRequest = 10,
    KVIPPPacketTypeReply = 11,
    KVIPPPacketTypeCollection = 12,
};

std::string KVIPPTagName(int32_t tag);
std::string KVIPPGroupName(int32_t group);
std::string KVIPPOperationName(int32_t operation);
std::string KVIPPStatusName(int32_t status);
std::string KVIPPJobStateName(int32_t state);
std::string KVIPPPrinterStateName(int32_t state);
std::string KVIPPErrorName(KVIPPError code);

// The tag classes the queries and the description rules test.
inline bool KVIPPTagIsOutOfBand(int32_t tag)
{
    return (tag >= kIPPTagUnsupported && tag <= kIPPTagNoValue)
        || (tag >= kIPPTagNotSettable && tag <= kIPPTagAdminDefine);
}
inline bool KVIPPTagIsText(int32_t tag)
{
    return tag == kIPPTagTextWithoutLanguage || tag == kIPPTagNameWithoutLanguage
        || (tag >= kIPPTagKeyword && tag <= kIPPTagMimeMediaType);
}
inline bool KVIPPTagIsWithLanguage(int32_t tag)
{
    return tag == kIPPTagTextWithLanguage || tag == kIPPTagNameWithLanguage;
}
// The octets below the first value tag are delimiter tags.
inline bool KVIPPTagIsDelimiter(int32_t tag)
{
    return tag >= 0 && tag < kIPPTagUnsupported;
}
// The delimiter tags that open a group (not the end of the attributes).
inline bool KVIPPTagIsGroup(int32_t tag)
{
    return tag == kIPPGroupOperation || tag == kIPPGroupJob
        || (tag >= kIPPGroupPrinter && tag <= kIPPGroupEventNotification);
}

// UTC calendar arithmetic for the RFC 2579 dates, without the C library's
// time-zone machinery (and its lock).
struct KVIPPCivilTime {
    int64_t year;
    int month;  // 1 to 12
    int day;
    int hour;
    int minute;
    int second;
};
KVIPPCivilTime KVIPPCivilTimeFromSeconds(int64_t secondsSince1970);
// As timegm: fields out of range carry over (month 13 is January of the
// next year, day 0 the last day of the month before).
int64_t KVIPPSecondsFromCivilTime(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                  int64_t second);
