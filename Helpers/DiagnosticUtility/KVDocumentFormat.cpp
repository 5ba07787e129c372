#include "KVDocumentFormat.h"

#include <vector>

#include "GWOnce.h"

namespace {

struct KVDocumentType {
    std::string mimeType;
    std::string magic;
    std::string extension;
};

// No magic is a prefix of another, so at most one row matches.
const std::vector<KVDocumentType>& documentTypes()
{
    static gw_once_t once;
    static std::vector<KVDocumentType>* table;
    gw_once_f(&once, [] {
        table = new std::vector<KVDocumentType>{
            {"application/pdf", "%PDF", "pdf"},
            {"application/postscript", "%!PS", "ps"},
            {"image/pwg-raster", "RaS2", "pwg"},
            {"image/urf", "UNIRAST", "urf"},
            {"image/png", "\x89PNG", "png"},
            {"image/jpeg", "\xFF\xD8", "jpg"},
        };
    });
    return *table;
}

const KVDocumentType* documentTypeOf(std::optional<std::string_view> bytes)
{
    if (!bytes) {
        return nullptr;
    }
    for (const auto& type : documentTypes()) {
        if (bytes->substr(0, type.magic.size()) == type.magic) {
            return &type;
        }
    }
    // Some drivers put a line feed in front of a PDF's header.
    if (bytes->size() >= 5 && bytes->substr(0, 5) == "\n%PDF") {
        return &documentTypes().front();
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
