#pragma once

// The decimal value of a text, as the networking layer reads a port out of an
// address text or a host name: the way the platform's number-of-a-text reads
// it, white space, a sign, digits; 0 when there are none; clamped to the range
// of int. Private to Source/Networking (GWNetworkAddressText.cpp and
// GWNetworkHost.cpp): nothing else includes this. Inline, so that the address
// parser's port stays as cheap as when the function was its own.

#include <algorithm>
#include <climits>
#include <string_view>

inline int GWDecimalValue(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    return static_cast<int>(std::min<long long>(std::max<long long>(value, INT_MIN), INT_MAX));
}
