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
// On Linux the registry is udev. Registry objects are opaque handles that
// this class hands out owned: each gives itself back to the registry when it
// goes. A handle must not outlive the registry, nor the handle it was reached
// from (an entry its iterator's port, a parent its entry).
struct GWDeviceRegistryObject;

class GWDeviceRegistry {
public:
    // Gives a handle back to the registry that handed it out.
    class Release {
    public:
        Release() = default;
        explicit Release(GWDeviceRegistry* registry) : _registry(registry) {}
        void operator()(GWDeviceRegistryObject* object) const;

    private:
        GWDeviceRegistry* _registry = nullptr;
    };
    using Object = std::unique_ptr<GWDeviceRegistryObject, Release>;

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

    // Each handle-giving operation returns none for failure.
    Object defaultPort();
    Object matchingDescription(const Object& port, const char* kind);
    // Consumes the description, whatever the outcome.
    Object matchingEntries(const Object& port, Object description);
    Object nextEntry(const Object& iterator);
    // The device the entry sits on, reached through the entry's link named
    // plane ("device" in sysfs); virtual entries have none. On Linux a
    // hardware address is an attribute of the interface, not of the device
    // below it, so a parent reads its properties through the entry it was
    // reached from.
    Object parentEntry(const Object& entry, const char* plane);
    // A property holding a colon-separated hexadecimal address ("02:fc:00:..")
    // is read as its bytes; *size is the buffer's size in and the length out,
    // and must match the address's length. Returns 0 for success.
    int readProperty(const Object& entry, const char* property, uint8_t* buffer, size_t* size);

private:
    GWDeviceRegistry() = default;
    Object _owned(GWDeviceRegistryObject* object) { return Object(object, Release(this)); }
    void _release(GWDeviceRegistryObject* object);

    void* _library = nullptr;
    std::vector<void*> _entryPoints;
};
