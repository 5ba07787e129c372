// Property lists as the utility reads them (preferences, state files, the
// wide-area domain file), XML or binary: any bytes give a value or none.

#include "GWPlist.h"
#include "KVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::optional<GWPlist> value = GWPlist::fromData(KVFuzzText(data, size));
    if (value) {
        // What was read can be written again.
        (void)value->xmlData();
    }
    return 0;
}
