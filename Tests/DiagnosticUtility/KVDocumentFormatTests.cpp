/*
 * Runs a table of leading bytes through the MIME type and file extension lookups and checks that
 * both give nothing for unknown, cut-short or absent bytes.
 */
#include <gtest/gtest.h>

#include "KVDocumentFormat.h"

TEST(KVDocumentFormat, DetectsTypesByTheirLeadingBytes)
{
    using Maybe = std::optional<std::string>;
    // An empty pair means no recognised type. The UNIRAST row passes its length, 11, since a plain
    // literal would end at the first zero byte.
    struct Case {
        std::string bytes;
        Maybe mimeType;
        Maybe extension;
    } cases[] = {
        {"%PDF-1.4\n%\xe2\xe3", "application/pdf", "pdf"},
        {"\n%PDF-1.7", "application/pdf", "pdf"},
        {"\n%PDF", "application/pdf", "pdf"},
        {"\n%PD", {}, {}},
        {"%!PS-Adobe-3.0", "application/postscript", "ps"},
        {"RaS2PwgRaster", "image/pwg-raster", "pwg"},
        {std::string("UNIRAST\0\0\0\1", 11), "image/urf", "urf"},
        {"UNIRAS", {}, {}},
        {"\x89PNG\r\n\x1a\n", "image/png", "png"},
        {"\xFF\xD8", "image/jpeg", "jpg"},
        {"\xFF", {}, {}},
        {"\x1B%-12345X@PJL", {}, {}},  // PCL
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVDocumentMIMEType(c.bytes), c.mimeType) << c.bytes;
        EXPECT_EQ(KVDocumentFileExtension(c.bytes), c.extension) << c.bytes;
    }
    EXPECT_EQ(KVDocumentMIMEType(std::nullopt), std::nullopt);
    EXPECT_EQ(KVDocumentFileExtension(std::nullopt), std::nullopt);
}
