#pragma once

// Tags, result codes and the vocabulary tables shared by the IPP codec.

#include <cstdint>
#include <string>

// Delimiter (group) tags. A group is held as the delimiter tag that opened it;
// 0 is the group of attributes added before any group and of collection members.
enum : int32_t {
    kIPPGroupNone = 0x00,
    kIPPGroupOperation = 0x01,
    kIPPGroupJob = 0x02,
    kIPPTagEndOfAttributes = 0x03,
    kIPPGroupPrinter = 0x04,
    kIPPGroupUnsupported = 0x05,
    kIPPGroupSubscription = 0x06,
    kIPPGroupEventNotification = 0x07,
};

// Value tags.
enum : int32_t {
    kIPPTagUnsupported = 0x10,
    kIPPTagDefault = 0x11,
    kIPPTagUnknown = 0x12,
    kIPPTagNoValue = 0x13,
    kIPPTagNotSettable = 0x15,
    kIPPTagDeleteAttribute = 0x16,
    kIPPTagAdminDefine = 0x17,
    kIPPTagInteger = 0x21,
    kIPPTagBoolean = 0x22,
    kIPPTagEnum = 0x23,
    kIPPTagOctetString = 0x30,
    kIPPTagDateTime = 0x31,
    kIPPTagResolution = 0x32,
    kIPPTagRangeOfInteger = 0x33,
    kIPPTagBeginCollection = 0x34,
    kIPPTagTextWithLanguage = 0x35,
    kIPPTagNameWithLanguage = 0x36,
    kIPPTagEndCollection = 0x37,
    kIPPTagTextWithoutLanguage = 0x41,
    kIPPTagNameWithoutLanguage = 0x42,
    kIPPTagKeyword = 0x44,
    kIPPTagURI = 0x45,
    kIPPTagURIScheme = 0x46,
    kIPPTagCharset = 0x47,
    kIPPTagNaturalLanguage = 0x48,
    kIPPTagMimeMediaType = 0x49,
    kIPPTagMemberAttrName = 0x4A,
};

// The codec's result codes.
using KVIPPError = int32_t;
enum : int32_t {
    kIPPErrorNone = 0,
    kIPPErrorVersionNotSupported = 100,
    kIPPErrorNonCompliantPacket = 101,
    kIPPErrorInvalidPacket = 102,
    kIPPErrorCharacterSetNotSupported = 103,
    kIPPErrorInvalidArgument = 104,
    kIPPErrorConnectionFailed = 200,
    kIPPErrorNoResponse = 201,
    kIPPErrorNonZeroStatus = 500,
};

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
    return (tag >= 0x10 && tag <= 0x13) || (tag >= 0x15 && tag <= 0x17);
}
inline bool KVIPPTagIsText(int32_t tag)
{
    return tag == 0x41 || tag == 0x42 || (tag >= 0x44 && tag <= 0x49);
}
inline bool KVIPPTagIsWithLanguage(int32_t tag)
{
    return tag == 0x35 || tag == 0x36;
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
