#pragma once

#include <string>

// The error object that operations hand back through an out-parameter.
// `domain` names the family of codes ("NSPOSIXErrorDomain" for errno values).
struct GWError {
    std::string domain;
    int code = 0;
    std::string message;  // human-readable reason, may be empty

    static GWError posix(int err, std::string message = {});

    // "Error Domain=<domain> Code=<code> \"<message>\""
    std::string description() const;
};
