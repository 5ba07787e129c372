#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The machine's device registry, reached through a system library that is
// loaded at run time, so the program starts on a machine without it. The
// caller supplies the library's name and its entry-point names, which it keeps
// out of plain sight; this layer only knows how to call them.
//
// On Linux the registry is udev. Registry objects are opaque handles; every
// handle this class hands out is given back through release().
class GWDeviceRegistry {
public:
    using Object = struct GWDeviceRegistryObject*;

    // The entry points, in this order.
    enum EntryPoint : size_t {
        kNew,
        kUnref,
        kEnumerateNew,
        kEnumerateAddMatchSubsystem,
        kEnumerateScanDevices,
        kEnumerateGetListEntry,
        kEnumerateUnref,
        kListEntryGetNext,
        kListEntryGetName,
        kDeviceNewFromSyspath,
        kDeviceGetSyspath,
        kDeviceGetSysattrValue,
        kDeviceUnref,
        kEntryPointCount,
    };

    // None when the library cannot be loaded or lacks an entry point.
    static std::unique_ptr<GWDeviceRegistry> open(const std::string& library,
                                                  const std::vector<std::string>& entryPoints);
    ~GWDeviceRegistry();
    GWDeviceRegistry(const GWDeviceRegistry&) = delete;
    GWDeviceRegistry& operator=(const GWDeviceRegistry&) = delete;

    // Each returns 0 for success (or a handle, none for failure).
    int defaultPort(Object* port);
    Object matchingDescription(Object port, uint32_t options, const char* kind);
    // Consumes the description, whatever the outcome.
    int matchingEntries(Object port, Object description, Object* iterator);
    Object nextEntry(Object iterator);
    // The device the entry sits on, reached through the entry's link named
    // plane ("device" in sysfs); virtual entries have none. On Linux a
    // hardware address is an attribute of the interface, not of the device
    // below it, so a parent reads its properties through the entry it was
    // reached from.
    int parentEntry(Object entry, const char* plane, Object* parent);
    // A property holding a colon-separated hexadecimal address ("02:fc:00:..")
    // is read as its bytes; *size is the buffer's size in and the length out,
    // and must match the address's length.
    int readProperty(Object entry, const char* property, uint8_t* buffer, size_t* size);
    void release(Object object);

private:
    GWDeviceRegistry() = default;

    void* _library = nullptr;
    std::vector<void*> _entryPoints;
};
