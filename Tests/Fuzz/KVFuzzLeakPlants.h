#pragma once

// Secrets planted into fuzzer text for the leak check's targets. Each plant
// holds the marker once; whatever the leak check keeps of the text must hold
// none of it. A text that already holds the marker gets no plant.

#include <string>
#include <string_view>

inline constexpr std::string_view kKVFuzzPlantedSecret = "Pl4ntedS3cret";
inline constexpr size_t kKVFuzzPlantKinds = 5;

// The text with a secret of the kind (below kKVFuzzPlantKinds) put in at
// `at` (a byte offset, at most the text's size):
//   0  a URI's password, the URI standing between blanks
//   1  a "job-password" value, running on to the end of the line
//   2  the password of an "auth-info" pair, ending its line (the items
//      before a last one that is masked count as user names)
//   3  an IPP description's "document-password" on a line of its own
//   4  a private key's body on lines of its own
inline std::string KVFuzzPlantSecret(std::string_view text, size_t at, size_t kind)
{
    const std::string secret(kKVFuzzPlantedSecret);
    std::string plant;
    switch (kind) {
    case 0: plant = " ipp://alice:" + secret + "@printhost.example/ipp/print "; break;
    case 1: plant = " job-password=" + secret; break;
    case 2: plant = " auth-info: alice," + secret + "\n"; break;
    case 3: plant = "\n    \"document-password\" (octetString):  \"" + secret + "\"\n"; break;
    default: plant = "\n-----BEGIN RSA PRIVATE KEY-----\n" + secret + "\n-----END RSA PRIVATE KEY-----\n"; break;
    }
    std::string planted(text.substr(0, at));
    planted += plant;
    planted += text.substr(at);
    return planted;
}
