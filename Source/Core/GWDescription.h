#pragma once

// GWDescription(value): the text that "%@" prints for a value, and the
// printf-style formatter that the logger and GWLogWriteLine share.
//
// The formatter applies C conversions to C++ argument types it is handed, so
// a conversion never reads an argument as a type it is not: "%d" of a string
// prints the string, "%s" of a number prints the number, a missing argument
// prints the conversion itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "GWError.h"

// ---- descriptions ------------------------------------------------------------

inline const std::string& GWDescription(const std::string& value) { return value; }
inline std::string GWDescription(std::string_view value) { return std::string(value); }
inline std::string GWDescription(const char* value) { return value ? std::string(value) : std::string("(null)"); }
inline std::string GWDescription(char value) { return std::string(1, value); }
inline std::string GWDescription(bool value) { return value ? "1" : "0"; }
inline std::string GWDescription(const GWError& error) { return error.description(); }
inline std::string GWDescription(std::nullptr_t) { return "(null)"; }

std::string GWDescriptionOfSigned(long long value);
std::string GWDescriptionOfUnsigned(unsigned long long value);
std::string GWDescriptionOfDouble(double value);
// A byte string as "<01020304 0506>": hex digits, a blank after every 4 bytes.
std::string GWDescriptionOfBytes(const uint8_t* bytes, size_t length);

inline std::string GWDescription(const std::vector<uint8_t>& bytes)
{
    return GWDescriptionOfBytes(bytes.data(), bytes.size());
}

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline std::string GWDescription(T value)
{
    if constexpr (std::is_signed_v<T>) {
        return GWDescriptionOfSigned(static_cast<long long>(value));
    } else {
        return GWDescriptionOfUnsigned(static_cast<unsigned long long>(value));
    }
}

template <class T>
    requires std::is_floating_point_v<T>
inline std::string GWDescription(T value)
{
    return GWDescriptionOfDouble(static_cast<double>(value));
}

template <class T>
    requires std::is_enum_v<T>
inline std::string GWDescription(T value)
{
    return GWDescription(static_cast<std::underlying_type_t<T>>(value));
}

template <class T>
concept GWDescribable = requires(const T& value) {
    { value.description() } -> std::convertible_to<std::string>;
};

template <GWDescribable T>
inline std::string GWDescription(const T& value)
{
    return value.description();
}

template <class T>
inline std::string GWDescription(const std::shared_ptr<T>& object);
template <class T>
inline std::string GWDescription(const std::unique_ptr<T>& object);
template <class T>
inline std::string GWDescription(const std::optional<T>& value);

namespace gw_description_detail {

template <class T>
concept HasDescription = requires(const T& value) { GWDescription(value); };

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

// Anything else: what the type prints on a stream, or a marker that at least
// tells the reader an argument was there.
template <class T>
std::string describeAny(const T& value)
{
    if constexpr (HasDescription<T>) {
        return GWDescription(value);
    } else if constexpr (Streamable<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return "<unprintable value>";
    }
}

}  // namespace gw_description_detail

template <class T>
inline std::string GWDescription(const std::shared_ptr<T>& object)
{
    return object ? gw_description_detail::describeAny(*object) : std::string("(null)");
}

template <class T>
inline std::string GWDescription(const std::unique_ptr<T>& object)
{
    return object ? gw_description_detail::describeAny(*object) : std::string("(null)");
}

template <class T>
inline std::string GWDescription(const std::optional<T>& value)
{
    return value ? gw_description_detail::describeAny(*value) : std::string("(null)");
}

// ---- formatting ----------------------------------------------------------------

// One argument of a format, held by reference to the caller's value for the
// duration of the call.
struct GWFormatArg {
    enum class Kind : uint8_t { Signed, Unsigned, Character, Double, CString, String, Pointer, Object };

    Kind kind = Kind::Object;
    uint8_t size = 0;  // byte width of an integer argument, so "%x" of -1 reads ffffffff for an int
    union {
        long long i;
        unsigned long long u;
        double d;
        const char* s;
        const void* p;
    };
    size_t length = 0;           // of String
    const void* object = nullptr;  // of Object, and of a Pointer that has a description
    std::string (*describe)(const void*) = nullptr;

    GWFormatArg() : u(0) {}

    template <class T>
    static GWFormatArg make(const T& value);
};

namespace gw_description_detail {

template <class T>
std::string describeThunk(const void* object)
{
    return describeAny(*static_cast<const T*>(object));
}

template <class T>
std::string describePointee(const void* object)
{
    return object ? describeAny(*static_cast<const T*>(object)) : std::string("(null)");
}

}  // namespace gw_description_detail

template <class T>
inline GWFormatArg GWFormatArg::make(const T& value)
{
    using D = std::decay_t<T>;
    GWFormatArg arg;
    if constexpr (std::is_same_v<D, bool>) {
        arg.kind = Kind::Unsigned;
        arg.size = 1;
        arg.u = value ? 1 : 0;
    } else if constexpr (std::is_same_v<D, char>) {
        arg.kind = Kind::Character;
        arg.size = 1;
        arg.i = static_cast<unsigned char>(value);
    } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
        using I = typename std::conditional_t<std::is_enum_v<D>, std::underlying_type<D>, std::type_identity<D>>::type;
        arg.size = sizeof(I);
        if constexpr (std::is_signed_v<I>) {
            arg.kind = Kind::Signed;
            arg.i = static_cast<long long>(static_cast<I>(value));
        } else {
            arg.kind = Kind::Unsigned;
            arg.u = static_cast<unsigned long long>(static_cast<I>(value));
        }
    } else if constexpr (std::is_floating_point_v<D>) {
        arg.kind = Kind::Double;
        arg.d = static_cast<double>(value);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        arg.kind = Kind::CString;
        arg.s = value;
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        arg.kind = Kind::String;
        arg.s = value.data();
        arg.length = value.size();
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        arg.kind = Kind::Pointer;
        arg.p = nullptr;
    } else if constexpr (std::is_pointer_v<D>) {
        using P = std::remove_cv_t<std::remove_pointer_t<D>>;
        arg.kind = Kind::Pointer;
        arg.p = static_cast<const void*>(value);
        if constexpr (std::is_class_v<P> && gw_description_detail::HasDescription<P>) {
            arg.object = static_cast<const void*>(value);
            arg.describe = &gw_description_detail::describePointee<P>;
        }
    } else {
        arg.kind = Kind::Object;
        arg.object = &value;
        arg.describe = &gw_description_detail::describeThunk<D>;
    }
    return arg;
}

// Appends the formatted text to out.
void GWFormatAppend(std::string& out, std::string_view format, const GWFormatArg* args, size_t count);

template <class... Args>
inline std::string GWStringWithFormat(std::string_view format, const Args&... args)
{
    std::string out;
    if constexpr (sizeof...(Args) == 0) {
        GWFormatAppend(out, format, nullptr, 0);
    } else {
        const GWFormatArg packed[] = {GWFormatArg::make(args)...};
        GWFormatAppend(out, format, packed, sizeof...(Args));
    }
    return out;
}
