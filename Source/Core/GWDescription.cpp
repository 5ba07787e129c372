/*
 * Turns values into text in two ways: small converters that each build a string for one type, and
 * a printf-style formatter that appends to a string the caller owns. The formatter copies literal
 * text through, parses each directive into a small record, takes the next argument and lets the
 * argument's kind, together with the conversion letter, decide how it is printed. Numbers mostly
 * go through snprintf with a rebuilt format, while everything else becomes text that is cut and
 * padded here. No state is kept between calls.
 */
#include "GWDescription.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

std::string GWDescriptionOfSigned(long long value)
{
    // Both 64-bit extremes need at most 20 characters, sign included, so to_chars cannot run out
    // of room and its error code is not checked. It writes no terminating NUL, hence the string is
    // built from the end pointer.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string GWDescriptionOfUnsigned(unsigned long long value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string GWDescriptionOfDouble(double value)
{
    // The shortest text that reads back as the same number: 1.5, 3, 0.1.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // Only reached if to_chars reports that the buffer is too small; "%g" then gives six
    // significant digits instead of the exact shortest text.
    if (result.ec != std::errc()) {
        int n = std::snprintf(buffer, sizeof buffer, "%g", value);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return std::string(buffer, result.ptr);
}

std::string GWDescriptionOfBytes(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Brackets, two digits per byte and the blanks: 6 bytes reserve 2 + 12 + 1 = 15, the length of
    // "<01020304 0506>". A length that is a multiple of 4 reserves one too many, as no blank
    // follows the last group. No bytes give "<>".
    out.reserve(2 + length * 2 + length / 4);
    out.push_back('<');
    for (size_t i = 0; i < length; ++i) {
        if (i > 0 && i % 4 == 0) {
            out.push_back(' ');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    out.push_back('>');
    return out;
}

namespace {

// Widths and precisions beyond this are a mistake in the format, not a wish
// for megabytes of blanks.
constexpr int kMaxFieldWidth = 4096;

// One parsed directive. The text is a view into the caller's format, so a Directive must not
// outlive the formatting call.
struct Directive {
    std::string_view text;  // the whole directive, "%-08.3lx"
    std::string flags;
    // -1 means "not given" here and for the precision, where 0 is a real value: "%.0s" prints
    // nothing, "%s" prints the whole text.
    int width = -1;
    int precision = -1;
    char conversion = 0;
};

bool isFlag(char c)
{
    // "0" counts as a flag, so "%08d" parses as flag "0" and width 8. The apostrophe is accepted
    // here but left out again in appendC.
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

bool isLengthModifier(char c)
{
    return c == 'h' || c == 'l' || c == 'q' || c == 'L' || c == 'j' || c == 'z' || c == 't';
}

// The integer an argument stands for, where it stands for one.
bool integerOf(const GWFormatArg& arg, long long* value)
{
    switch (arg.kind) {
    case GWFormatArg::Kind::Signed:
    case GWFormatArg::Kind::Character:
        *value = arg.i;
        return true;
    case GWFormatArg::Kind::Unsigned:
        *value = static_cast<long long>(arg.u);
        return true;
    case GWFormatArg::Kind::Double:
        *value = static_cast<long long>(arg.d);
        return true;
    // Strings, pointers and objects give no number; a "*" that meets one leaves the width or
    // precision as it was.
    default:
        return false;
    }
}

// The text "%s" and "%@" print for an argument.
void textOf(const GWFormatArg& arg, std::string& scratch, std::string_view* text)
{
    // The resulting view points either into the caller's own value or into scratch, so scratch
    // must stay alive and unchanged for as long as the view is used.
    switch (arg.kind) {
    case GWFormatArg::Kind::CString:
        *text = arg.s ? std::string_view(arg.s) : std::string_view("(null)");
        return;
    // The stored length bounds the text, so it needs no terminating NUL and may contain NULs.
    case GWFormatArg::Kind::String:
        *text = std::string_view(arg.s, arg.length);
        return;
    case GWFormatArg::Kind::Signed:
        scratch = GWDescriptionOfSigned(arg.i);
        break;
    case GWFormatArg::Kind::Unsigned:
        scratch = GWDescriptionOfUnsigned(arg.u);
        break;
    case GWFormatArg::Kind::Character:
        scratch.assign(1, static_cast<char>(arg.i));
        break;
    case GWFormatArg::Kind::Double:
        scratch = GWDescriptionOfDouble(arg.d);
        break;
    case GWFormatArg::Kind::Pointer:
        // The description comes before the null test because describePointee handles a null object
        // itself and returns "(null)".
        if (arg.describe) {
            scratch = arg.describe(arg.object);
        } else if (arg.p == nullptr) {
            scratch = "(null)";
        } else {
            char buffer[24];
            int n = std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg.p)));
            scratch.assign(buffer, static_cast<size_t>(n));
        }
        break;
    case GWFormatArg::Kind::Object:
        scratch = arg.describe ? arg.describe(arg.object) : std::string();
        break;
    }
    *text = scratch;
}

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
std::string_view truncateUTF8(std::string_view text, size_t max)
{
    if (text.size() <= max) {
        return text;
    }
    // text[end] is the first byte to be cut. While it is a continuation byte (10xxxxxx) the cut
    // moves back to the start of that character: "é" is C3 A9, so a maximum of 1 gives an empty
    // text rather than a stray C3.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Precision cuts first, then width pads what is left, both counted in bytes. Padding is always
// blanks; of the flags only "-" matters here, so "0" has no effect on text.
void appendPadded(std::string& out, std::string_view text, const Directive& d)
{
    if (d.precision >= 0) {
        text = truncateUTF8(text, static_cast<size_t>(d.precision));
    }
    size_t width = d.width > 0 ? static_cast<size_t>(d.width) : 0;
    bool left = d.flags.find('-') != std::string::npos;
    size_t pad = width > text.size() ? width - text.size() : 0;
    if (!left) {
        out.append(pad, ' ');
    }
    out.append(text);
    if (left) {
        out.append(pad, ' ');
    }
}

// Precision applies to whatever text the argument yields, even a number: "%.2s" of 1234 prints
// "12".
void appendText(std::string& out, const GWFormatArg& arg, const Directive& d)
{
    std::string scratch;
    std::string_view text;
    textOf(arg, scratch, &text);
    appendPadded(out, text, d);
}

// Runs snprintf with the directive's flags, width and precision and the given
// length modifier and conversion; the value's own type is what is passed.
template <class V>
void appendC(std::string& out, const Directive& d, const char* length, char conversion, V value)
{
    // Holds "%", at most 7 flags and a tail limited to 40 bytes, so it cannot overflow. The tail
    // is short in practice because width and precision are capped at kMaxFieldWidth.
    char printfFormat[64];
    char* p = printfFormat;
    *p++ = '%';
    for (char c : d.flags) {
        if (c != '\'' && p < printfFormat + 8) {
            *p++ = c;
        }
    }
    int used = 0;
    if (d.width >= 0 && d.precision >= 0) {
        used = std::snprintf(p, 40, "%d.%d%s%c", d.width, d.precision, length, conversion);
    } else if (d.width >= 0) {
        used = std::snprintf(p, 40, "%d%s%c", d.width, length, conversion);
    } else if (d.precision >= 0) {
        used = std::snprintf(p, 40, ".%d%s%c", d.precision, length, conversion);
    } else {
        used = std::snprintf(p, 40, "%s%c", length, conversion);
    }
    (void)used;
    // Most results fit here and need a single snprintf pass; longer ones, such as a width of 4096,
    // are printed a second time straight into out.
    char buffer[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buffer, sizeof buffer, printfFormat, value);
    if (n < 0) {
        return;
    }
    // n leaves out the terminating NUL, so 127 characters still fit and 128 take the second pass.
    if (static_cast<size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<size_t>(n));
        return;
    }
    size_t start = out.size();
    // The extra byte is room for the NUL that snprintf writes; the last resize drops it again.
    out.resize(start + static_cast<size_t>(n) + 1);
    std::snprintf(out.data() + start, static_cast<size_t>(n) + 1, printfFormat, value);
    out.resize(start + static_cast<size_t>(n));
#pragma GCC diagnostic pop
}

// Callers pass only integers, characters and pointers; for another kind the last line would read a
// union member that was not set. An int of -1 has size 4 and is masked to 0xffffffff. Size 8 skips
// the mask, since shifting by 64 bits is undefined.
unsigned long long unsignedOf(const GWFormatArg& arg)
{
    if (arg.kind == GWFormatArg::Kind::Signed && arg.size > 0 && arg.size < 8) {
        // A negative int read by %x or %u shows its own width, as C would.
        return static_cast<unsigned long long>(arg.i) & ((1ULL << (arg.size * 8)) - 1);
    }
    if (arg.kind == GWFormatArg::Kind::Pointer) {
        return reinterpret_cast<uintptr_t>(arg.p);
    }
    return arg.kind == GWFormatArg::Kind::Signed || arg.kind == GWFormatArg::Kind::Character
               ? static_cast<unsigned long long>(arg.i)
               : arg.u;
}

// Encodes one code point in 1 to 4 bytes: the lead byte carries the top bits, each later byte six
// more. U+20AC becomes E2 82 AC.
void appendUTF8(std::string& out, unsigned long long cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Values above U+10FFFF have no encoding and become the replacement character U+FFFD.
        out.append("\xEF\xBF\xBD");
    }
}

// Chooses the output by conversion and argument kind. A pair that makes no sense as a number, such
// as "%d" of a string or "%x" of a double, falls back to appendText, which still honours width and
// precision.
void appendConversion(std::string& out, const GWFormatArg& arg, const Directive& d)
{
    using Kind = GWFormatArg::Kind;
    bool isNumber = arg.kind == Kind::Signed || arg.kind == Kind::Unsigned || arg.kind == Kind::Character;
    const bool plain = d.flags.empty() && d.width < 0 && d.precision < 0;
    if (plain && (d.conversion == 'd' || d.conversion == 'i' || d.conversion == 'u') &&
        (arg.kind == Kind::Signed || arg.kind == Kind::Unsigned)) {
        // The common case, without the detour through snprintf.
        char buffer[24];
        std::to_chars_result result = (arg.kind == Kind::Unsigned)
                                          ? std::to_chars(buffer, buffer + sizeof buffer, arg.u)
                                      : (d.conversion == 'u')
                                          ? std::to_chars(buffer, buffer + sizeof buffer, unsignedOf(arg))
                                          : std::to_chars(buffer, buffer + sizeof buffer, arg.i);
        out.append(buffer, result.ptr);
        return;
    }
    switch (d.conversion) {
    case 'd':
    case 'i':
        if (arg.kind == Kind::Unsigned) {
            // Unsigned values keep an unsigned conversion even under "%d", so those above the
            // signed range do not print as negative.
            appendC(out, d, "ll", 'u', arg.u);
        } else if (arg.kind == Kind::Signed || arg.kind == Kind::Character) {
            appendC(out, d, "ll", 'd', arg.i);
        } else if (arg.kind == Kind::Pointer && !arg.describe) {
            // A pointer with no description prints its address in decimal; one with a description
            // prints that text instead.
            appendC(out, d, "ll", 'u', unsignedOf(arg));
        } else {
            appendText(out, arg, d);
        }
        return;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (isNumber || (arg.kind == Kind::Pointer && !arg.describe)) {
            // "ll" matches the unsigned long long that is passed, whatever length modifier the
            // format had.
            appendC(out, d, "ll", d.conversion, unsignedOf(arg));
        } else {
            appendText(out, arg, d);
        }
        return;
    case 'c':
        if (isNumber) {
            std::string ch;
            // The mask keeps 21 bits, enough for every code point. An int of -1 becomes 0x1FFFFF,
            // which appendUTF8 turns into U+FFFD.
            appendUTF8(ch, unsignedOf(arg) & 0x1FFFFF);
            // Precision is reset to -1 so that it cannot cut the character away; only the width
            // applies.
            appendPadded(out, ch, Directive{d.text, d.flags, d.width, -1, 's'});
        } else {
            appendText(out, arg, d);
        }
        return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (arg.kind == Kind::Double) {
            appendC(out, d, "", d.conversion, arg.d);
        } else if (arg.kind == Kind::Unsigned) {
            // Integers are converted first because snprintf reads a double for these conversions;
            // passing an integer would be undefined behaviour.
            appendC(out, d, "", d.conversion, static_cast<double>(arg.u));
        } else if (arg.kind == Kind::Signed || arg.kind == Kind::Character) {
            appendC(out, d, "", d.conversion, static_cast<double>(arg.i));
        } else {
            appendText(out, arg, d);
        }
        return;
    case 'p':
        // Prints the address even for a pointer that has a description, unlike "%@".
        if (arg.kind == Kind::Pointer || isNumber) {
            unsigned long long value = unsignedOf(arg);
            char buffer[24];
            int n = std::snprintf(buffer, sizeof buffer, "0x%llx", value);
            appendPadded(out, std::string_view(buffer, static_cast<size_t>(n)), Directive{d.text, d.flags, d.width, -1, 's'});
        } else {
            appendText(out, arg, d);
        }
        return;
    default:  // s, @, S, C
        appendText(out, arg, d);
        return;
    }
}

}  // namespace

void GWFormatAppend(std::string& out, std::string_view format, const GWFormatArg* args, size_t count)
{
    // next counts consumed arguments and may run past count, so it is checked before each use; i
    // is the position in the format.
    size_t next = 0;
    size_t i = 0;
    const size_t n = format.size();
    while (i < n) {
        size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(format.substr(i));
            return;
        }
        out.append(format.substr(i, percent - i));
        size_t j = percent + 1;
        if (j < n && format[j] == '%') {
            out.push_back('%');
            i = j + 1;
            continue;
        }
        Directive d;
        while (j < n && isFlag(format[j])) {
            d.flags.push_back(format[j++]);
        }
        bool missing = false;
        // Reads a number or "*" at j into the width or precision, and leaves the target alone when
        // there is neither. A "*" uses up one argument, so calls must follow the format's order:
        // width, precision, then the value.
        auto readNumber = [&](int* target) {
            if (j < n && format[j] == '*') {
                ++j;
                long long v = 0;
                if (next < count && integerOf(args[next], &v)) {
                    // As in C, a negative "*" width means left-justified: "%*d" with -5 and 42
                    // prints "42" and three blanks. A negative precision counts as not given.
                    if (v < 0 && target == &d.width) {
                        d.flags.push_back('-');
                        v = -v;
                    }
                    *target = v < 0 ? -1 : static_cast<int>(std::min<long long>(v, kMaxFieldWidth));
                } else {
                    // Only running out of arguments marks the directive as missing; an argument of
                    // the wrong kind is just used up.
                    missing = missing || next >= count;
                }
                ++next;
                return;
            }
            if (j < n && format[j] >= '0' && format[j] <= '9') {
                long long v = 0;
                while (j < n && format[j] >= '0' && format[j] <= '9') {
                    // Clamping at every digit keeps a long run of digits from overflowing: "99999"
                    // reaches 4096 at the fourth digit and stays there.
                    v = std::min<long long>(v * 10 + (format[j] - '0'), kMaxFieldWidth);
                    ++j;
                }
                *target = static_cast<int>(v);
            }
        };
        readNumber(&d.width);
        if (j < n && format[j] == '.') {
            ++j;
            // A "." with no digits means precision 0, as in C, so "%.f" of 2.7 prints "3".
            d.precision = 0;
            readNumber(&d.precision);
        }
        // Length modifiers are skipped because each argument carries its own type and size.
        while (j < n && isLengthModifier(format[j])) {
            ++j;
        }
        if (j >= n) {
            out.append(format.substr(percent));  // a lone "%" at the end stays as written
            return;
        }
        d.conversion = format[j];
        d.text = format.substr(percent, j + 1 - percent);
        i = j + 1;
        static constexpr std::string_view known = "diuoxXcsfFeEgGaAp@SCn";
        // An unknown conversion is copied as written and takes no value argument, so later
        // directives stay matched to theirs.
        if (known.find(d.conversion) == std::string_view::npos) {
            out.append(d.text);
            continue;
        }
        if (d.conversion == 'n') {
            // The argument is still used up, so in "%n%d" the "%d" gets the second one.
            ++next;  // never written through
            continue;
        }
        // "%d %d" with the single argument 1 prints "1 %d".
        if (missing || next >= count) {
            out.append(d.text);
            ++next;
            continue;
        }
        appendConversion(out, args[next++], d);
    }
}
