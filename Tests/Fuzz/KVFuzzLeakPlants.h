#pragma once

// Secrets planted into fuzzer text for the leak check's targets. Each plant
// holds the marker once; whatever the leak check keeps of the text must hold
// none of it. A text that already holds the marker gets no plant.

#include <string>
#include <string_view>

inline constexpr std::string_view kKVFuzzPlantedSecret = "Pl4ntedS3cret";
inline constexpr size_t kKVFuzzPlantKinds = 9;

// The text with a secret of the kind (below kKVFuzzPlantKinds) put in at
// `at` (a byte offset, at most the text's size):
//   0  a URI's password, the URI standing between blanks
//   1  a "job-password" value, running on to the end of the line
//   2  the password of an "auth-info" pair, ending its line (the items
//      before a last one that is masked count as user names)
//   3  an IPP description's "document-password" on a line of its own
//   4  a private key's body on lines of its own
//   5  the password of an SMB printer's URI behind a workgroup
//   6  a URI's password with a blank before its at-sign
//   7  a URI's password, the URI escaped into another one's query
//   8  an OpenPGP private key's body on lines of its own
inline std::string KVFuzzPlantSecret(std::string_view text, size_t at, size_t kind)
{
    const std::string secret(kKVFuzzPlantedSecret);
    std::string plant;
    switch (kind) {
    case 0: plant = " ipp://alice:" + secret + "@printhost.example/ipp/print "; break;
    case 1: plant = " job-password=" + secret; break;
    case 2: plant = " auth-info: alice," + secret + "\n"; break;
    case 3: plant = "\n    \"document-password\" (octetString):  \"" + secret + "\"\n"; break;
    case 4: plant = "\n-----BEGIN RSA PRIVATE KEY-----\n" + secret + "\n-----END RSA PRIVATE KEY-----\n"; break;
    case 5: plant = " smb://WORKGROUP/alice:" + secret + "@server/queue "; break;
    case 6: plant = " ipp://alice:" + secret + " @printhost.example/ipp/print "; break;
    case 7: plant = " /admin?next=ipp%3A%2F%2Falice%3A" + secret + "%40printhost.example%2Fipp "; break;
    default:
        plant = "\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n" + secret + "\n-----END PGP PRIVATE KEY BLOCK-----\n";
        break;
    }
    std::string planted(text.substr(0, at));
    planted += plant;
    planted += text.substr(at);
    return planted;
}
