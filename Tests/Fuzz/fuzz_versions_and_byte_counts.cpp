// The version parsers (readable form, numeric form, an update feed) and the
// byte-count parser over any text.

#include <string>

#include "GWBundleVersion.h"
#include "GWByteCountFormatter.h"
#include "KVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(KVFuzzText(data, size));
    for (const GWBundleVersion& version :
         {GWBundleVersion::initWithReadableString(text), GWBundleVersion::initWithLaunchServicesString(text),
          GWBundleVersion::initWithAppcast(text)}) {
        (void)version.readableString();
        (void)version.launchServicesString();
        (void)version.packedValue();
    }
    uint64_t count = 0;
    GWByteCountFormatter formatter;
    if (formatter.getObjectValue(&count, text))
        (void)GWByteCountFormatter::stringFromByteCount(count, true);
    return 0;
}
