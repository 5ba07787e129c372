#include "GWPlist.h"

#include "GWDescriptorIO.h"
#include "GWFileSystem.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seconds between the Unix epoch and the property-list epoch (2001-01-01 UTC).
constexpr int64_t kPlistEpochOffset = 978307200;

// Nesting deeper than this is refused rather than risking the stack on a
// hostile file; real property lists stay far below it.
constexpr int kMaxDepth = 512;

struct PlistNodeDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistNodeDeleter>;

struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};

const std::vector<GWPlist::Entry>& emptyEntries()
{
    static const std::vector<GWPlist::Entry> empty;
    return empty;
}

const std::vector<GWPlist>& emptyItems()
{
    static const std::vector<GWPlist> empty;
    return empty;
}

// libplist keeps a string's or key's length beside its bytes, and its copying
// getters abort the process when the bytes hold a NUL before that length (a
// raw NUL in an XML string, U+0000 in a binary one). Such a text cannot be a
// string of ours, so the list is refused instead.
std::optional<std::string> stringOf(plist_t node)
{
    uint64_t length = 0;
    const char* bytes = plist_get_string_ptr(node, &length);
    if (bytes == nullptr) {
        return std::string();
    }
    if (std::memchr(bytes, '\0', length) != nullptr) {
        return std::nullopt;
    }
    return std::string(bytes, length);
}

// A key has no getter that gives its length, but its written form does: the
// XML writer copies the key's bytes up to its length, so a NUL within them
// shows there (XML text has none of its own).
std::optional<std::string> keyOf(plist_t value)
{
    plist_t keyNode = plist_dict_item_get_key(value);
    if (keyNode == nullptr || plist_get_node_type(keyNode) != PLIST_KEY) {
        return std::nullopt;
    }
    char* xml = nullptr;
    uint32_t xmlLength = 0;
    plist_to_xml(keyNode, &xml, &xmlLength);
    if (xml == nullptr) {
        return std::nullopt;
    }
    const bool hasNul = std::memchr(xml, '\0', xmlLength) != nullptr;
    plist_to_xml_free(xml);
    if (hasNul) {
        return std::nullopt;
    }
    char* key = nullptr;
    plist_get_key_val(keyNode, &key);
    std::unique_ptr<char, MallocDeleter> keyOwner(key);
    if (key == nullptr) {
        return std::nullopt;
    }
    return std::string(key);
}

std::optional<GWPlist> fromNode(plist_t node, int depth)
{
    if (node == nullptr || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        GWPlist dict = GWPlist::dictionary();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        std::unique_ptr<void, MallocDeleter> iterOwner(iter);
        for (;;) {
            // The key is read apart from the iteration, whose own key copy
            // would abort on a key with a NUL inside.
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, nullptr, &value);
            if (value == nullptr) {
                break;
            }
            std::optional<std::string> key = keyOf(value);
            if (!key) {
                return std::nullopt;
            }
            std::optional<GWPlist> converted = fromNode(value, depth + 1);
            if (!converted) {
                return std::nullopt;
            }
            dict.setObject(*key, std::move(*converted));
        }
        return dict;
    }
    case PLIST_ARRAY: {
        GWPlist array = GWPlist::array();
        uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i) {
            std::optional<GWPlist> converted = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!converted) {
                return std::nullopt;
            }
            array.append(std::move(*converted));
        }
        return array;
    }
    case PLIST_STRING: {
        std::optional<std::string> value = stringOf(node);
        if (!value) {
            return std::nullopt;
        }
        return GWPlist::string(std::move(*value));
    }
    case PLIST_UINT: {
        // libplist keeps every integer in one 64-bit field; the two's-complement
        // reinterpretation gives back negative values written by any writer.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return GWPlist::integer(static_cast<int64_t>(value));
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return GWPlist::integer(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return GWPlist::real(value);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return GWPlist::boolean(value != 0);
    }
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        auto sinceUnix = std::chrono::seconds(int64_t(sec) + kPlistEpochOffset) + std::chrono::microseconds(usec);
        return GWPlist::date(GWPlist::Date(std::chrono::duration_cast<GWPlist::Date::duration>(sinceUnix)));
    }
    case PLIST_DATA: {
        char* value = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &value, &length);
        std::unique_ptr<char, MallocDeleter> owner(value);
        const auto* bytes = reinterpret_cast<const uint8_t*>(value);
        return GWPlist::data(value != nullptr ? GWPlist::Bytes(bytes, bytes + length) : GWPlist::Bytes());
    }
    default:
        return std::nullopt;
    }
}

// Builds the libplist tree; none for a none value, which has no written form.
PlistNode toNode(const GWPlist& value)
{
    switch (value.kind()) {
    case GWPlist::Kind::None:
        return nullptr;
    case GWPlist::Kind::Dictionary: {
        PlistNode dict(plist_new_dict());
        for (const auto& [key, item] : value.entries()) {
            PlistNode child = toNode(item);
            if (child) {
                plist_dict_set_item(dict.get(), key.c_str(), child.release());
            }
        }
        return dict;
    }
    case GWPlist::Kind::Array: {
        PlistNode array(plist_new_array());
        for (const auto& item : value.items()) {
            PlistNode child = toNode(item);
            if (child) {
                plist_array_append_item(array.get(), child.release());
            }
        }
        return array;
    }
    case GWPlist::Kind::String:
        return PlistNode(plist_new_string(value.stringValue()->c_str()));
    case GWPlist::Kind::Integer:
        return PlistNode(plist_new_uint(static_cast<uint64_t>(*value.integerValue())));
    case GWPlist::Kind::Real:
        return PlistNode(plist_new_real(*value.realValue()));
    case GWPlist::Kind::Boolean:
        return PlistNode(plist_new_bool(*value.booleanValue() ? 1 : 0));
    case GWPlist::Kind::Date: {
        auto sinceUnix = std::chrono::duration_cast<std::chrono::microseconds>(value.dateValue()->time_since_epoch());
        int64_t micros = sinceUnix.count() - kPlistEpochOffset * 1000000;
        int64_t sec = micros / 1000000;
        int64_t usec = micros % 1000000;
        if (usec < 0) {
            usec += 1000000;
            sec -= 1;
        }
        if (sec < INT32_MIN || sec > INT32_MAX) {
            sec = sec < 0 ? INT32_MIN : INT32_MAX;
            usec = 0;
        }
        return PlistNode(plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec)));
    }
    case GWPlist::Kind::Data: {
        const GWPlist::Bytes bytes = *value.dataValue();
        return PlistNode(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    }
    return nullptr;
}

}  // namespace

GWPlist GWPlist::dictionary()
{
    return make<std::vector<Entry>>();
}

GWPlist GWPlist::array()
{
    return make<std::vector<GWPlist>>();
}

GWPlist GWPlist::string(std::string value)
{
    return make<std::string>(std::move(value));
}

GWPlist GWPlist::integer(int64_t value)
{
    return make<int64_t>(value);
}

GWPlist GWPlist::real(double value)
{
    return make<double>(value);
}

GWPlist GWPlist::boolean(bool value)
{
    return make<bool>(value);
}

GWPlist GWPlist::date(Date value)
{
    return make<Date>(value);
}

GWPlist GWPlist::data(Bytes value)
{
    return make<Bytes>(std::move(value));
}

GWPlist::Kind GWPlist::kind() const
{
    // The variant's alternatives are listed in the order of Kind.
    return static_cast<Kind>(_value.index());
}

std::optional<std::string> GWPlist::stringValue() const
{
    if (const auto* v = std::get_if<std::string>(&_value)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<int64_t> GWPlist::integerValue() const
{
    if (const auto* v = std::get_if<int64_t>(&_value)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<double> GWPlist::realValue() const
{
    if (const auto* v = std::get_if<double>(&_value)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<bool> GWPlist::booleanValue() const
{
    if (const auto* v = std::get_if<bool>(&_value)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<GWPlist::Date> GWPlist::dateValue() const
{
    if (const auto* v = std::get_if<Date>(&_value)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<GWPlist::Bytes> GWPlist::dataValue() const
{
    if (const auto* v = std::get_if<Bytes>(&_value)) {
        return *v;
    }
    return std::nullopt;
}

const GWPlist* GWPlist::objectForKey(std::string_view key) const
{
    if (const auto* entries = std::get_if<std::vector<Entry>>(&_value)) {
        for (const auto& entry : *entries) {
            if (entry.first == key) {
                return &entry.second;
            }
        }
    }
    return nullptr;
}

void GWPlist::setObject(const std::string& key, GWPlist value)
{
    if (isNone()) {
        _value = std::vector<Entry>{};
    }
    auto* entries = std::get_if<std::vector<Entry>>(&_value);
    if (entries == nullptr) {
        return;
    }
    for (auto& entry : *entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries->emplace_back(key, std::move(value));
}

void GWPlist::removeObjectForKey(std::string_view key)
{
    if (auto* entries = std::get_if<std::vector<Entry>>(&_value)) {
        std::erase_if(*entries, [&](const Entry& entry) { return entry.first == key; });
    }
}

const std::vector<GWPlist::Entry>& GWPlist::entries() const
{
    if (const auto* entries = std::get_if<std::vector<Entry>>(&_value)) {
        return *entries;
    }
    return emptyEntries();
}

const std::vector<GWPlist>& GWPlist::items() const
{
    if (const auto* items = std::get_if<std::vector<GWPlist>>(&_value)) {
        return *items;
    }
    return emptyItems();
}

void GWPlist::append(GWPlist value)
{
    if (isNone()) {
        _value = std::vector<GWPlist>{};
    }
    if (auto* items = std::get_if<std::vector<GWPlist>>(&_value)) {
        items->push_back(std::move(value));
    }
}

size_t GWPlist::count() const
{
    if (const auto* entries = std::get_if<std::vector<Entry>>(&_value)) {
        return entries->size();
    }
    if (const auto* items = std::get_if<std::vector<GWPlist>>(&_value)) {
        return items->size();
    }
    return 0;
}

bool GWPlist::operator==(const GWPlist& other) const
{
    if (kind() != other.kind()) {
        return false;
    }
    // Two dictionaries are equal when they hold the same keys and values;
    // the order in which the keys were set does not matter for equality.
    if (const auto* mine = std::get_if<std::vector<Entry>>(&_value)) {
        const auto& theirs = std::get<std::vector<Entry>>(other._value);
        if (mine->size() != theirs.size()) {
            return false;
        }
        for (const auto& [key, value] : *mine) {
            const GWPlist* match = other.objectForKey(key);
            if (match == nullptr || !(*match == value)) {
                return false;
            }
        }
        return true;
    }
    return _value == other._value;
}

std::optional<GWPlist> GWPlist::fromData(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > UINT32_MAX) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistNode owner(root);
    return fromNode(root, 0);
}

std::optional<GWPlist> GWPlist::fromFile(const std::string& path)
{
    // libplist takes at most a 32-bit length; a longer file is no list of ours.
    constexpr size_t kLargest = UINT32_MAX;
    auto bytes = GWReadFile(path, kLargest + 1);
    if (!bytes || bytes->size() > kLargest) {
        return std::nullopt;
    }
    return fromData(*bytes);
}

std::string GWPlist::xmlData() const
{
    PlistNode root = toNode(*this);
    if (!root) {
        return {};
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) {
        return {};
    }
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

bool GWPlist::writeToFile(const std::string& path, bool atomically) const
{
    std::string xml = xmlData();
    if (xml.empty()) {
        return false;
    }
    if (!atomically) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return false;
        }
        bool ok = GWWriteAll(fd, xml.data(), xml.size());
        return (::close(fd) == 0) && ok;
    }

    // The temporary file sits next to the target so the rename stays on one
    // file system; O_EXCL with a per-process name keeps concurrent writers apart,
    // and mode 0666 lets the umask decide, as for a file created in place.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    // A file being replaced keeps its permissions.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        (void)::fchmod(fd, existing.st_mode & 07777);
    }
    bool ok = GWWriteAll(fd, xml.data(), xml.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
