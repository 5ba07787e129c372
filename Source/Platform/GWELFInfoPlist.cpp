/*
 * Finds a named section in an ELF image and returns a copy of its bytes. Path-based calls map the
 * file and hand its bytes to sectionContentsOfImage, which picks a Layout and byte order from the
 * identification bytes, then goes from file header to section table to name table to the matching
 * section. Reader does the bounds-checked integer reads, and SectionTable turns an index into a
 * Section through it. Views point into the mapping, so the result is copied out before MappedFile
 * unmaps it.
 */
#include "GWELFInfoPlist.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kIdentSize = 16;
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kDataLittle = 1;
constexpr uint8_t kDataBig = 2;
// A section of this type occupies no bytes in the file, so its offset and size must not be used to
// read contents.
constexpr uint32_t kSectionTypeNoBits = 8;
constexpr uint16_t kSectionIndexExtended = 0xFFFF;  // real index in section 0's link field

// The fields of the ELF file header and section headers this reader needs,
// with their offsets for each class.
struct Layout {
    size_t fileHeaderSize;
    size_t shoffOffset, shoffSize;
    size_t shentsizeOffset, shnumOffset, shstrndxOffset;
    size_t sectionHeaderSize;
    size_t nameOffset, typeOffset;
    size_t offsetOffset, sizeOffset, linkOffset;
    size_t wordSize;  // of sh_offset and sh_size
};

// The values are positional and must follow the order of the fields in Layout. For the 64-bit
// class the table offset is 8 bytes at 0x28; for the 32-bit class it is 4 bytes at 0x20.
constexpr Layout kLayout32 = {52, 0x20, 4, 0x2E, 0x30, 0x32, 40, 0, 4, 16, 20, 24, 4};
constexpr Layout kLayout64 = {64, 0x28, 8, 0x3A, 0x3C, 0x3E, 64, 0, 4, 24, 32, 40, 8};

// Bounds-checked reads of unsigned integers in the file's byte order.
class Reader {
public:
    Reader(std::string_view image, bool bigEndian) : _image(image), _bigEndian(bigEndian) {}

    bool contains(uint64_t offset, uint64_t length) const
    {
        // Subtracting after the first test avoids the overflow that offset + length could have.
        // With 100 bytes, offset 90 and length 20 fail because 20 > 10, while offset 100 with
        // length 0 passes.
        return offset <= _image.size() && length <= _image.size() - offset;
    }

    std::optional<uint64_t> read(uint64_t offset, size_t width) const
    {
        if (!contains(offset, width)) {
            return std::nullopt;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            // Bytes are taken most significant first in either order. For little-endian bytes 34
            // 12, index 1 gives 0x12 and then index 0 gives 0x34, making 0x1234.
            auto byte = static_cast<uint8_t>(_image[offset + (_bigEndian ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }

    std::string_view image() const { return _image; }

private:
    std::string_view _image;
    bool _bigEndian;
};

struct Section {
    uint32_t name;
    uint32_t type;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
};

// Holds references to the reader and layout, so both must outlive it. The entry size comes from
// the file and serves as the stride, which may be larger than the header fields read from each
// entry.
class SectionTable {
public:
    SectionTable(const Reader& reader, const Layout& layout, uint64_t tableOffset, uint64_t entrySize, uint64_t count)
        : _reader(reader), _layout(layout), _tableOffset(tableOffset), _entrySize(entrySize), _count(count)
    {
    }

    uint64_t count() const { return _count; }

    std::optional<Section> at(uint64_t index) const
    {
        if (index >= _count) {
            return std::nullopt;
        }
        uint64_t base = _tableOffset + index * _entrySize;  // bounded by the table check
        auto name = _reader.read(base + _layout.nameOffset, 4);
        auto type = _reader.read(base + _layout.typeOffset, 4);
        auto offset = _reader.read(base + _layout.offsetOffset, _layout.wordSize);
        auto size = _reader.read(base + _layout.sizeOffset, _layout.wordSize);
        auto link = _reader.read(base + _layout.linkOffset, 4);
        if (!name || !type || !offset || !size || !link) {
            return std::nullopt;
        }
        return Section{static_cast<uint32_t>(*name), static_cast<uint32_t>(*type), *offset, *size,
                       static_cast<uint32_t>(*link)};
    }

private:
    const Reader& _reader;
    const Layout& _layout;
    uint64_t _tableOffset;
    uint64_t _entrySize;
    uint64_t _count;
};

// A read-only private mapping of a whole regular file, unmapped and closed
// when it goes out of scope.
class MappedFile {
public:
    explicit MappedFile(const std::string& path)
    {
        _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0) {
            return;
        }
        struct stat st {};
        // An empty file is turned away here because mmap rejects a zero length. Each early return
        // leaves _address null, and the destructor still closes the descriptor.
        if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
            return;
        }
        void* address = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, _fd, 0);
        if (address == MAP_FAILED) {
            return;
        }
        _address = address;
        _size = static_cast<size_t>(st.st_size);
    }
    ~MappedFile()
    {
        if (_address != nullptr) {
            ::munmap(_address, _size);
        }
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool isMapped() const { return _address != nullptr; }
    // The view is valid only while this object lives.
    std::string_view bytes() const { return {static_cast<const char*>(_address), _size}; }

private:
    int _fd = -1;
    void* _address = nullptr;
    size_t _size = 0;
};

}  // namespace

std::optional<std::string> GWELFInfoPlist::sectionContentsOfImage(std::string_view image, std::string_view sectionName)
{
    // The size test comes first because memcmp reads four bytes. The literal is split so that the
    // E is not taken as another digit of the hex escape.
    if (image.size() < kIdentSize || std::memcmp(image.data(), "\x7f" "ELF", 4) != 0) {
        return std::nullopt;
    }
    const uint8_t elfClass = static_cast<uint8_t>(image[4]);
    const uint8_t elfData = static_cast<uint8_t>(image[5]);
    if ((elfClass != kClass32 && elfClass != kClass64) || (elfData != kDataLittle && elfData != kDataBig)) {
        return std::nullopt;
    }
    const Layout& layout = elfClass == kClass64 ? kLayout64 : kLayout32;
    Reader reader(image, elfData == kDataBig);
    if (!reader.contains(0, layout.fileHeaderSize)) {
        return std::nullopt;
    }

    auto tableOffset = reader.read(layout.shoffOffset, layout.shoffSize);
    auto entrySize = reader.read(layout.shentsizeOffset, 2);
    auto count = reader.read(layout.shnumOffset, 2);
    auto namesIndex = reader.read(layout.shstrndxOffset, 2);
    // A zero table offset means there is no section table. Requiring a full-sized entry also keeps
    // the later division from dividing by zero.
    if (!tableOffset || !entrySize || !count || !namesIndex || *tableOffset == 0 ||
        *entrySize < layout.sectionHeaderSize) {
        return std::nullopt;
    }

    // With 0xFF00 sections or more, section 0 carries the real count (size
    // field) and the real name-table index (link field).
    SectionTable first(reader, layout, *tableOffset, *entrySize, 1);
    if (!reader.contains(*tableOffset, *entrySize)) {
        return std::nullopt;
    }
    std::optional<Section> zero = first.at(0);
    if (!zero) {
        return std::nullopt;
    }
    // A header count of 0 with a size of 70000 in section 0 gives 70000 sections; a nonzero header
    // count is used as it is.
    uint64_t sectionCount = *count == 0 ? zero->size : *count;
    uint64_t namesSection = *namesIndex == kSectionIndexExtended ? zero->link : *namesIndex;

    // The whole table must lie in the file; dividing keeps the product from
    // overflowing.
    if (sectionCount == 0 || *tableOffset > image.size() ||
        sectionCount > (image.size() - *tableOffset) / *entrySize) {
        return std::nullopt;
    }
    SectionTable table(reader, layout, *tableOffset, *entrySize, sectionCount);

    // An index beyond the table gives none from at(), so it needs no check of its own.
    std::optional<Section> names = table.at(namesSection);
    if (!names || names->type == kSectionTypeNoBits || !reader.contains(names->offset, names->size)) {
        return std::nullopt;
    }
    std::string_view nameTable = image.substr(names->offset, names->size);

    for (uint64_t i = 0; i < table.count(); ++i) {
        std::optional<Section> section = table.at(i);
        if (!section) {
            return std::nullopt;
        }
        // A section with an unusable name is passed over, so it does not hide a good one further
        // on.
        if (section->name >= nameTable.size()) {
            continue;
        }
        std::string_view rest = nameTable.substr(section->name);
        // A name runs to its NUL; one that reaches the end of the name table without it cannot
        // match.
        size_t end = rest.find('\0');
        if (end == std::string_view::npos || rest.substr(0, end) != sectionName) {
            continue;
        }
        // The first section with the name decides: if its bytes are not in the file the search
        // ends with none, even if a later section has the same name.
        if (section->type == kSectionTypeNoBits || !reader.contains(section->offset, section->size)) {
            return std::nullopt;
        }
        // An empty section gives an empty string, which callers can tell from none.
        return std::string(image.substr(section->offset, section->size));
    }
    return std::nullopt;
}

std::optional<std::string> GWELFInfoPlist::sectionContents(const std::string& path, std::string_view sectionName)
{
    MappedFile file(path);
    if (!file.isMapped()) {
        return std::nullopt;
    }
    return sectionContentsOfImage(file.bytes(), sectionName);
}

std::optional<std::string> GWELFInfoPlist::infoPlistData(const std::string& path)
{
    return sectionContents(path, kSectionName);
}
