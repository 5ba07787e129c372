// The info dictionary of an executable: its ELF section found by the section
// headers, then read as a property list.

#include "GWELFInfoPlist.h"
#include "GWPlist.h"
#include "KVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::optional<std::string> section =
        GWELFInfoPlist::sectionContentsOfImage(KVFuzzText(data, size), GWELFInfoPlist::kSectionName);
    if (section) {
        KV_FUZZ_REQUIRE(section->size() <= size);
        (void)GWPlist::fromData(*section);
    }
    return 0;
}
