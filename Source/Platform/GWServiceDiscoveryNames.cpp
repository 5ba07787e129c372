/*
 * Adds or drops one final dot on a name, and rewrites a comma-marked subtype into the
 * subtype-first spelling.
 */
#include "GWServiceDiscoveryNames.h"

std::string GWServiceNameWithFinalDot(const std::string& name)
{
    if (name.empty() || name.back() == '.') {
        return name;
    }
    return name + ".";
}

std::string GWServiceNameWithoutFinalDot(const std::string& name)
{
    if (!name.empty() && name.back() == '.') {
        return name.substr(0, name.size() - 1);
    }
    return name;
}

std::string GWServiceTypeForDaemon(const std::string& type)
{
    size_t comma = type.find(',');
    // For "_ipp._tcp.,_universal" the cut comes first, then the dot goes; with no comma, npos
    // keeps the whole text.
    std::string base = GWServiceNameWithoutFinalDot(type.substr(0, comma));
    if (comma == std::string::npos) {
        return base;
    }
    std::string subtypes = type.substr(comma + 1);
    std::string subtype = subtypes.substr(0, subtypes.find(','));
    if (subtype.empty()) {
        return base;
    }
    return subtype + "._sub." + base;
}
