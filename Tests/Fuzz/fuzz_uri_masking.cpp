// Password masking of configuration files. The masked
// text is the input with every password character turned into "*" (two for
// a character beyond the basic plane); the only other change allowed is an
// escaped colon ("%3A") that separated user and password, written ":".

#include <string>

#include "KVConfigurationMasking.h"
#include "KVFuzzSupport.h"

namespace {

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

bool onlyPasswordsMasked(std::string_view in, std::string_view out)
{
    size_t i = 0;
    size_t j = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (j < out.size() && in[i] == out[j]) {
            ++i;
            ++j;
        } else if (j < out.size() && out[j] == ':' && in.substr(i, 2) == "%3" && i + 2 < in.size() &&
                   (in[i + 2] == 'A' || in[i + 2] == 'a')) {
            i += 3;
            ++j;
        } else if (isContinuation(c)) {
            ++i;  // a stray continuation octet counts for no asterisk
        } else if (j < out.size() && out[j] == '*') {
            const size_t units = c >= 0xF0 ? 2 : 1;
            for (++i; i < in.size() && isContinuation(static_cast<unsigned char>(in[i]));)
                ++i;
            if (out.substr(j, units) != std::string(units, '*'))
                return false;
            j += units;
        } else {
            return false;
        }
    }
    return j == out.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    KV_FUZZ_REQUIRE(onlyPasswordsMasked(text, KVConfigurationMaskingPasswords(text)));
    return 0;
}
