/*
 * Formats a resolution for display, with a question mark for unknown units.
 */
#include "KVIPPResolution.h"

std::string KVIPPResolution::description() const
{
    const char* unitText = _units == 3 ? "dots per inch" : _units == 4 ? "dots per cm" : "dots per ?";
    return std::to_string(_x) + " x " + std::to_string(_y) + " " + unitText;
}
