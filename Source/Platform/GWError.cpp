/*
 * Builds an error from an errno value, taking the system's text when no message is given, and
 * formats errors for display.
 */
#include "GWError.h"

#include <cstring>

GWError GWError::posix(int err, std::string message)
{
    if (message.empty()) {
        message = std::strerror(err);
    }
    return GWError{"NSPOSIXErrorDomain", err, std::move(message)};
}

std::string GWError::description() const
{
    std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code);
    if (!message.empty()) {
        text += " \"" + message + "\"";
    }
    return text;
}
