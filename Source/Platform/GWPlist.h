#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// A property-list value: dictionary, array, string, integer, real, boolean,
// date or data, or none. Dictionaries keep their keys in insertion order, so
// a list written back out lists them in the order they were set.
class GWPlist {
public:
    enum class Kind { None, Dictionary, Array, String, Integer, Real, Boolean, Date, Data };
    using Date = std::chrono::system_clock::time_point;
    using Bytes = std::vector<uint8_t>;
    using Entry = std::pair<std::string, GWPlist>;

    GWPlist() = default;  // none

    static GWPlist dictionary();
    static GWPlist array();
    static GWPlist string(std::string value);
    static GWPlist integer(int64_t value);
    static GWPlist real(double value);
    static GWPlist boolean(bool value);
    static GWPlist date(Date value);
    static GWPlist data(Bytes value);

    Kind kind() const;
    bool isNone() const { return kind() == Kind::None; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isString() const { return kind() == Kind::String; }

    // Typed reads: none when the value is of another kind.
    std::optional<std::string> stringValue() const;
    std::optional<int64_t> integerValue() const;
    std::optional<double> realValue() const;
    std::optional<bool> booleanValue() const;
    std::optional<Date> dateValue() const;
    std::optional<Bytes> dataValue() const;

    // Dictionary access. objectForKey gives nullptr when absent or when this
    // is not a dictionary; setObject replaces a key in place or appends it.
    const GWPlist* objectForKey(std::string_view key) const;
    void setObject(const std::string& key, GWPlist value);
    void removeObjectForKey(std::string_view key);
    const std::vector<Entry>& entries() const;

    // Array access.
    const std::vector<GWPlist>& items() const;
    void append(GWPlist value);

    // Entries of a dictionary or items of an array; 0 for anything else.
    size_t count() const;

    bool operator==(const GWPlist& other) const;

    // Reads an XML or binary property list; none when the bytes are not one.
    static std::optional<GWPlist> fromData(std::string_view bytes);
    static std::optional<GWPlist> fromFile(const std::string& path);

    // XML property list, version 1.0.
    std::string xmlData() const;
    // Writes the XML form; atomically = through a temporary file and rename.
    bool writeToFile(const std::string& path, bool atomically = true) const;

private:
    using Storage = std::variant<std::monostate, std::vector<Entry>, std::vector<GWPlist>, std::string,
                                 int64_t, double, bool, Date, Bytes>;

    template <class T, class... Args>
    static GWPlist make(Args&&... args)
    {
        GWPlist p;
        p._value.template emplace<T>(std::forward<Args>(args)...);
        return p;
    }

    Storage _value;
};
