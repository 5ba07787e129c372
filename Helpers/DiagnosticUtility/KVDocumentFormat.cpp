#include "KVDocumentFormat.h"

#include <string_view>

namespace {

struct KVDocumentType {
    std::string_view mimeType;
    std::string_view magic;
    std::string_view extension;
};

// No magic is a prefix of another, so at most one row matches.
constexpr KVDocumentType kDocumentTypes[] = {
    {"application/pdf", "%PDF", "pdf"},
    {"application/postscript", "%!PS", "ps"},
    {"image/pwg-raster", "RaS2", "pwg"},
    {"image/urf", "UNIRAST", "urf"},
    {"image/png", "\x89PNG", "png"},
    {"image/jpeg", "\xFF\xD8", "jpg"},
};

const KVDocumentType* documentTypeOf(std::optional<std::string_view> bytes)
{
    if (!bytes) {
        return nullptr;
    }
    for (const auto& type : kDocumentTypes) {
        if (bytes->substr(0, type.magic.size()) == type.magic) {
            return &type;
        }
    }
    // Some drivers put a line feed in front of a PDF's header.
    if (bytes->size() >= 5 && bytes->substr(0, 5) == "\n%PDF") {
        return &kDocumentTypes[0];
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> KVDocumentMIMEType(std::optional<std::string_view> bytes)
{
    const KVDocumentType* type = documentTypeOf(bytes);
    return type ? std::optional<std::string>(type->mimeType) : std::nullopt;
}

std::optional<std::string> KVDocumentFileExtension(std::optional<std::string_view> bytes)
{
    const KVDocumentType* type = documentTypeOf(bytes);
    return type ? std::optional<std::string>(type->extension) : std::nullopt;
}
