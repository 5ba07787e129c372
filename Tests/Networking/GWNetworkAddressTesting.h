#pragma once

// What only the tests and the benchmark may reach of GWNetworkAddress: the
// setters that give their outcome instead of keeping it as validity, and the
// complete text syntax without the quick reading of bare numeric addresses.

#include "GWNetworkAddress.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct GWNetworkAddressTesting {
    static bool setAddressBytes(GWNetworkAddress& address, const std::optional<std::vector<uint8_t>>& bytes)
    {
        return address._setAddressBytes(bytes);
    }
    static bool setAddressString(GWNetworkAddress& address, std::string_view text)
    {
        return address._setAddressString(text);
    }
    static GWNetworkAddress addressWithCompleteString(std::string_view text, int defaultPort)
    {
        return GWNetworkAddress::_addressWithCompleteString(text, defaultPort);
    }
};
