#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// A raw CUPS job control file is an IPP message that support reads as it is,
// beside its decoded text. What must not leave the machine in the clear is
// masked inside its values, octet for octet with asterisks, so that the
// message keeps its length and framing, decodes into the same attributes,
// and its description (which the collector writes from the masked octets)
// shows the masked values:
//   - every value of "job-password" and "document-password", and the
//     password of "auth-info" (its last value; a single value whole), as
//     their descriptions mask them; a user name before it stays;
//   - the password of a URI value, the rest of the URI kept;
//   - in any text or byte-string value, what the leak check masks in a text
//     (a password URI, "job-password=…"); where its masking would change
//     the value's length, and for a private key block, the whole value.
// Only the text of a value is touched: a name with language keeps its
// language, and every length and tag stays.
class KVControlFileMasking {
public:
    KVControlFileMasking() = delete;

    // Control files are small messages; one far larger is not one, and is
    // not masked.
    static constexpr size_t kLongestControlFile = size_t(16) << 20;

    struct Masking {
        // What was masked, each kind once, named as the leak check names its
        // findings ("password URI", "job-password value", ...).
        std::vector<std::string> findings;
        // Where the texts of the values lie (offset, length), each looked at
        // on its own. The octets from `decodedLength` on (a payload, or what
        // could not be decoded) hold no value that was looked at.
        std::vector<std::pair<size_t, size_t>> texts;
        size_t decodedLength = 0;
        // False when the masked message no longer decodes as the original
        // did; it must not be kept then.
        bool intact = true;
    };

    static Masking maskSecrets(std::string& message);
};
