// The text syntax of network addresses, with and without a default port.

#include "GWNetworkAddress.h"
#include "KVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    for (const GWNetworkAddress& address :
         {GWNetworkAddress::addressWithString(text), GWNetworkAddress::addressWithString(text, 631)}) {
        if (address.isValid()) {
            (void)address.description();
            (void)address.port();
        }
    }
    return 0;
}
