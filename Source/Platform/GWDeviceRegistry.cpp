/*
 * Lists devices of one kind through udev functions looked up at run time and reads hexadecimal
 * addresses from their attributes. Control runs in a fixed order: open loads the library,
 * defaultPort makes the context, matchingDescription and matchingEntries turn it into an iterator,
 * nextEntry yields devices, and parentEntry and readProperty work on those. Each step wraps the
 * raw pointer in an object tagged with its kind, and that tag decides which operations accept it
 * and how _release gives it back.
 */
#include "GWDeviceRegistry.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>

namespace {

using NewFn = void* (*)();
using UnrefFn = void* (*)(void*);
using EnumerateNewFn = void* (*)(void*);
using AddMatchFn = int (*)(void*, const char*);
using ScanFn = int (*)(void*);
using GetListEntryFn = void* (*)(void*);
using ListNextFn = void* (*)(void*);
using ListNameFn = const char* (*)(void*);
using DeviceFromSyspathFn = void* (*)(void*, const char*);
using DeviceSyspathFn = const char* (*)(void*);
using SysattrFn = const char* (*)(void*, const char*);

// The value of one hexadecimal digit in either case, or -1 for another character, the terminating
// zero included.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// The kind says what handle points to and so which unref function it needs. Only handle is owned;
// context, position and via are borrowed from other objects or from the enumeration.
struct GWDeviceRegistryObject {
    enum class Kind { Context, Enumerate, Iterator, Device } kind;
    void* handle = nullptr;
    // Iterator: the context its entries are made in, and its position in the
    // enumeration's list.
    void* context = nullptr;
    void* position = nullptr;
    // Device reached as a parent: the entry whose properties it reads.
    void* via = nullptr;
};

std::unique_ptr<GWDeviceRegistry> GWDeviceRegistry::open(const std::string& library,
                                                         const std::vector<std::string>& entryPoints)
{
    // The 13 names must follow the order of EntryPoint, because each address is later cast to a
    // function type by its index alone. Only the count is checked here: two swapped names would
    // load and then be called with the wrong signature.
    if (entryPoints.size() != kEntryPointCount) {
        return nullptr;
    }
    void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        return nullptr;
    }
    std::unique_ptr<GWDeviceRegistry> registry(new GWDeviceRegistry());
    // Stored before the lookups, so that an early return for a missing symbol destroys the
    // registry and thereby closes the library.
    registry->_library = handle;
    for (const auto& name : entryPoints) {
        void* symbol = ::dlsym(handle, name.c_str());
        if (!symbol) {
            return nullptr;
        }
        registry->_entryPoints.push_back(symbol);
    }
    return registry;
}

GWDeviceRegistry::~GWDeviceRegistry()
{
    if (_library) {
        ::dlclose(_library);
    }
}

GWDeviceRegistry::Object GWDeviceRegistry::defaultPort()
{
    void* context = reinterpret_cast<NewFn>(_entryPoints[kNew])();
    if (!context) {
        return nullptr;
    }
    return _owned(new GWDeviceRegistryObject{GWDeviceRegistryObject::Kind::Context, context});
}

GWDeviceRegistry::Object GWDeviceRegistry::matchingDescription(const Object& port, const char* kind)
{
    if (!port || !kind) {
        return nullptr;
    }
    void* enumerate = reinterpret_cast<EnumerateNewFn>(_entryPoints[kEnumerateNew])(port->handle);
    if (!enumerate) {
        return nullptr;
    }
    if (reinterpret_cast<AddMatchFn>(_entryPoints[kEnumerateAddMatchSubsystem])(enumerate, kind) < 0) {
        // No Object owns the enumeration yet, so it has to be given back by hand on this path.
        reinterpret_cast<UnrefFn>(_entryPoints[kEnumerateUnref])(enumerate);
        return nullptr;
    }
    return _owned(new GWDeviceRegistryObject{GWDeviceRegistryObject::Kind::Enumerate, enumerate});
}

// The description is taken by value, so each early return also releases it and its enumeration.
GWDeviceRegistry::Object GWDeviceRegistry::matchingEntries(const Object& port, Object description)
{
    if (!port || !description || description->kind != GWDeviceRegistryObject::Kind::Enumerate) {
        return nullptr;
    }
    if (reinterpret_cast<ScanFn>(_entryPoints[kEnumerateScanDevices])(description->handle) < 0) {
        return nullptr;
    }
    // The list belongs to the enumeration, so the description becomes the
    // iterator and keeps the enumeration until the iterator is released.
    description->kind = GWDeviceRegistryObject::Kind::Iterator;
    description->context = port->handle;
    // The position is null when nothing matched. The iterator is still returned, and the first
    // nextEntry then gives none.
    description->position = reinterpret_cast<GetListEntryFn>(_entryPoints[kEnumerateGetListEntry])(description->handle);
    return description;
}

GWDeviceRegistry::Object GWDeviceRegistry::nextEntry(const Object& iterator)
{
    if (!iterator || iterator->kind != GWDeviceRegistryObject::Kind::Iterator) {
        return nullptr;
    }
    while (iterator->position) {
        const char* syspath = reinterpret_cast<ListNameFn>(_entryPoints[kListEntryGetName])(iterator->position);
        // The position moves on before the device is made, so an entry that fails, such as a
        // device unplugged since the scan, is skipped and not tried again.
        iterator->position = reinterpret_cast<ListNextFn>(_entryPoints[kListEntryGetNext])(iterator->position);
        if (!syspath) {
            continue;
        }
        void* device =
            reinterpret_cast<DeviceFromSyspathFn>(_entryPoints[kDeviceNewFromSyspath])(iterator->context, syspath);
        if (device) {
            return _owned(new GWDeviceRegistryObject{GWDeviceRegistryObject::Kind::Device, device});
        }
    }
    // The end of the list looks the same as a failure to the caller, and further calls keep giving
    // none.
    return nullptr;
}

GWDeviceRegistry::Object GWDeviceRegistry::parentEntry(const Object& entry, const char* plane)
{
    if (!entry || entry->kind != GWDeviceRegistryObject::Kind::Device || !plane || !*plane) {
        return nullptr;
    }
    const char* syspath = reinterpret_cast<DeviceSyspathFn>(_entryPoints[kDeviceGetSyspath])(entry->handle);
    if (!syspath) {
        return nullptr;
    }
    // For the entry /sys/class/net/eth0 and the plane "device" this is /sys/class/net/eth0/device.
    std::string link = std::string(syspath) + "/" + plane;
    char resolved[4096];
    // realpath() serves as a test that the link leads somewhere; the resolved path is not used. It
    // needs a buffer of PATH_MAX bytes, which is 4096 on Linux.
    if (!::realpath(link.c_str(), resolved)) {
        return nullptr;
    }
    // The parent is the proof that the entry sits on a device; its properties
    // are read from the entry, which must outlive it.
    auto parent = _owned(new GWDeviceRegistryObject{GWDeviceRegistryObject::Kind::Device, nullptr});
    // Borrowed without a new reference. The parent's own handle stays null, so releasing it does
    // not unref the entry's device a second time.
    parent->via = entry->handle;
    return parent;
}

int GWDeviceRegistry::readProperty(const Object& entry, const char* property, uint8_t* buffer, size_t* size)
{
    if (!entry || entry->kind != GWDeviceRegistryObject::Kind::Device || !property || !buffer || !size) {
        return -1;
    }
    void* device = entry->via ? entry->via : entry->handle;
    const char* value = reinterpret_cast<SysattrFn>(_entryPoints[kDeviceGetSysattrValue])(device, property);
    if (!value) {
        return -1;
    }
    size_t length = 0;
    const char* p = value;
    // Sysfs attributes usually end in a newline, which ends the address just as the terminating
    // zero does.
    while (*p && *p != '\n') {
        int high = hexValue(p[0]);
        // The second digit is read only after a valid first one, and a terminating zero there
        // gives -1, so p never steps over the end of the string.
        int low = high < 0 ? -1 : hexValue(p[1]);
        if (low < 0 || length >= *size) {
            return -1;
        }
        // For "02:fc" the first round stores 0 * 16 + 2 = 2 and the second 15 * 16 + 12 = 252. A
        // later failure leaves the bytes stored so far in the buffer.
        buffer[length++] = static_cast<uint8_t>(high * 16 + low);
        p += 2;
        if (*p == ':') {
            ++p;
        } else if (*p && *p != '\n') {
            // Two digits must be followed by a colon, a newline or the end, so "02fc" is refused.
            return -1;
        }
    }
    // Longer addresses were refused in the loop and shorter ones fail here: six bytes do not
    // satisfy a buffer of eight. On success *size already equals the length and needs no update.
    if (length != *size) {
        return -1;
    }
    return 0;
}

void GWDeviceRegistry::Release::operator()(GWDeviceRegistryObject* object) const
{
    // A default-made Release has no registry to call, so only the wrapper is deleted and its
    // handle is not given back.
    if (_registry) {
        _registry->_release(object);
    } else {
        delete object;
    }
}

void GWDeviceRegistry::_release(GWDeviceRegistryObject* object)
{
    if (!object) {
        return;
    }
    switch (object->kind) {
    case GWDeviceRegistryObject::Kind::Context:
        reinterpret_cast<UnrefFn>(_entryPoints[kUnref])(object->handle);
        break;
    case GWDeviceRegistryObject::Kind::Enumerate:
    // An iterator is a description that was changed in place, so it holds the same enumeration.
    // Its list goes with that, and the borrowed context is left to the port.
    case GWDeviceRegistryObject::Kind::Iterator:
        reinterpret_cast<UnrefFn>(_entryPoints[kEnumerateUnref])(object->handle);
        break;
    case GWDeviceRegistryObject::Kind::Device:
        // Null for an object made by parentEntry, which owns no device.
        if (object->handle) {
            reinterpret_cast<UnrefFn>(_entryPoints[kDeviceUnref])(object->handle);
        }
        break;
    }
    delete object;
}
