/*
 * Answers questions about the running program, its process and its machine, mainly from two
 * process-wide stores. Names holds what callers may set, behind a lock; Facts is filled once, by
 * the first accessor that calls facts(), and is only read after that. Where a set value wins over
 * a derived one, as in appName(), the two are combined; other accessors read Facts or ask the
 * system directly. The rule functions, such as appNameFrom(), work on their arguments alone, so
 * the initialiser can use them too. Code that needs both stores calls facts() before it takes the
 * Names lock, because the initialiser takes that lock itself.
 */
#include "GWEnvironment.h"

#include "GWELFInfoPlist.h"
#include "GWOSRelease.h"
#include "GWOnce.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWSystemFacts.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace {

// Set during start-up and read afterwards; the lock only makes a late setter
// safe, it is not needed for the values themselves to stay consistent.
struct Names {
    // Not recursive: a holder must not call an accessor that locks it again, such as appName(),
    // nor facts(), whose first call locks it in initialiseFacts().
    std::mutex lock;
    std::optional<std::string> suiteName;
    std::optional<std::string> suiteIdentifier;
    std::optional<std::string> appName;
    std::optional<std::string> appIdentifier;
    std::shared_ptr<GWBundle> mainBundle;
};

// The local static is built on the first call, so a setter that runs during another file's static
// initialisation already finds it.
Names& names()
{
    static Names* instance = new Names;  // kept until the process ends
    return *instance;
}

// What the one-time initialiser reads.
struct Facts {
    std::optional<GWPlist> systemVersionDict;
    // None when neither the main bundle nor the executable supplies a dictionary; the version
    // accessors then give none and appName() falls back to the process name.
    std::optional<GWPlist> infoDictionary;
    // Judged once from the parent's name, so a debugger that attaches later does not change it.
    bool underDebugger = false;
};

gw_once_t gFactsOnce;
Facts* gFacts = nullptr;

// Runs inside gw_once_f, so nothing called from here may lead back to facts(). The record is
// filled through a local pointer and published in gFacts as the last step.
void initialiseFacts()
{
    auto* facts = new Facts;
    facts->systemVersionDict =
        GWEnvironment::systemVersionDictFrom(GWOSRelease::systemRelease(), GWSystemFacts::kernelRelease());

    std::optional<std::string> parent = GWSystemFacts::parentProcessName();
    facts->underDebugger = parent && GWEnvironment::isDebuggerProcessName(*parent);

    std::shared_ptr<GWBundle> bundle = GWBundle::mainBundle();
    {
        std::lock_guard<std::mutex> guard(names().lock);
        if (!names().mainBundle) {
            names().mainBundle = bundle;
        } else {
            bundle = names().mainBundle;
        }
    }
    // A bundle dictionary that is absent, of another type or empty counts as no information, and
    // the one embedded in the executable is tried instead.
    if (bundle->infoDictionary() && bundle->infoDictionary()->isDictionary() && bundle->infoDictionary()->count() > 0) {
        facts->infoDictionary = bundle->infoDictionary();
    } else if (std::optional<std::string> executable = GWSystemFacts::executablePath()) {
        facts->infoDictionary = GWEnvironment::infoDictionaryOfExecutable(*executable);
    }
    gFacts = facts;
}

// The reference stays valid for the life of the process, since the record is never replaced or
// freed. No lock is needed to read it once gw_once_f has returned.
const Facts& facts()
{
    gw_once_f(&gFactsOnce, initialiseFacts);
    return *gFacts;
}

// A missing dictionary and a missing key look the same to the caller: both give none.
std::optional<std::string> infoString(const char* key)
{
    const std::optional<GWPlist>& info = facts().infoDictionary;
    if (!info) {
        return std::nullopt;
    }
    const GWPlist* value = info->objectForKey(key);
    return value ? value->stringValue() : std::nullopt;
}

std::optional<std::string> systemVersionString(const char* key)
{
    // Held in a local so that the pointer from objectForKey() stays valid until its string has
    // been taken.
    std::optional<GWPlist> dict = GWEnvironment::systemVersionDict();
    if (!dict) {
        return std::nullopt;
    }
    const GWPlist* value = dict->objectForKey(key);
    return value ? value->stringValue() : std::nullopt;
}

// The model includes the extended bits, as cpuFamilyForSignature() assembles it: 0x3C, not just
// 0xC.
struct IntelFamily {
    uint32_t model;  // family 6 display model
    const char* name;
};

// Family 6 models of the processor generations that have a family name.
constexpr IntelFamily kIntelFamilies[] = {
    {0x0D, "Pentium"},      // Pentium M
    {0x0E, "Core"},
    {0x0F, "Core 2"},       {0x16, "Core 2"},
    {0x17, "Penryn"},       {0x1D, "Penryn"},
    {0x1A, "Nehalem"},      {0x1E, "Nehalem"},      {0x1F, "Nehalem"},      {0x2E, "Nehalem"},
    {0x25, "Westmere"},     {0x2C, "Westmere"},     {0x2F, "Westmere"},
    {0x2A, "Sandy Bridge"}, {0x2D, "Sandy Bridge"},
    {0x3A, "Ivy Bridge"},   {0x3E, "Ivy Bridge"},
    {0x3C, "Haswell"},      {0x3F, "Haswell"},      {0x45, "Haswell"},      {0x46, "Haswell"},
    {0x3D, "Broadwell"},    {0x47, "Broadwell"},    {0x4F, "Broadwell"},    {0x56, "Broadwell"},
    {0x4E, "Skylake"},      {0x5E, "Skylake"},      {0x55, "Skylake"},
};

}  // namespace

void GWEnvironment::setSuiteName(const std::optional<std::string>& name, const std::optional<std::string>& identifier)
{
    // Name and identifier change in one locked step. Passing none clears the stored value.
    std::lock_guard<std::mutex> guard(names().lock);
    names().suiteName = name;
    names().suiteIdentifier = identifier;
}

std::optional<std::string> GWEnvironment::suiteName()
{
    std::lock_guard<std::mutex> guard(names().lock);
    return names().suiteName;
}

std::optional<std::string> GWEnvironment::suiteIdentifier()
{
    std::lock_guard<std::mutex> guard(names().lock);
    return names().suiteIdentifier;
}

void GWEnvironment::setAppName(const std::optional<std::string>& name, const std::optional<std::string>& identifier)
{
    std::lock_guard<std::mutex> guard(names().lock);
    names().appName = name;
    names().appIdentifier = identifier;
}

// A stored name is returned as it is, even when it contains " Demo"; only a derived name is cut. A
// "CFBundleName" that yields no string also falls through to the process name.
std::optional<std::string> GWEnvironment::appNameFrom(const std::optional<std::string>& storedName,
                                                      const std::optional<GWPlist>& infoDictionary,
                                                      const std::optional<std::string>& processName)
{
    if (storedName) {
        return storedName;
    }
    std::optional<std::string> name;
    if (infoDictionary) {
        if (const GWPlist* bundleName = infoDictionary->objectForKey("CFBundleName")) {
            name = bundleName->stringValue();
        }
    }
    if (!name) {
        name = processName;
    }
    if (name) {
        // The cut drops the suffix and whatever follows it: "Atlas Demo 2" becomes "Atlas".
        size_t demo = name->find(" Demo");
        if (demo != std::string::npos) {
            name->resize(demo);
        }
    }
    return name;
}

std::optional<std::string> GWEnvironment::appName()
{
    const Facts& f = facts();
    std::optional<std::string> stored;
    {
        std::lock_guard<std::mutex> guard(names().lock);
        stored = names().appName;
    }
    // The lock is already released here. The process name is looked up only when no name is
    // stored, because the rule would ignore it otherwise.
    return appNameFrom(stored, f.infoDictionary, stored ? std::nullopt : processName());
}

std::optional<std::string> GWEnvironment::appIdentifier()
{
    // Must come before the lock: a first call from inside the locked block would wait for the lock
    // its own thread holds.
    facts();
    {
        std::lock_guard<std::mutex> guard(names().lock);
        if (names().appIdentifier) {
            return names().appIdentifier;
        }
    }
    return infoString("CFBundleIdentifier");
}

std::optional<std::string> GWEnvironment::appReadableVersion()
{
    return infoString("CFBundleShortVersionString");
}

std::optional<std::string> GWEnvironment::appBuildVersion()
{
    return infoString("CFBundleVersion");
}

std::optional<GWPlist> GWEnvironment::infoDictionary()
{
    return facts().infoDictionary;
}

std::shared_ptr<GWBundle> GWEnvironment::mainBundle()
{
    // Makes sure the initialiser has put the default bundle in place; without it an early caller
    // could get an empty pointer.
    facts();
    std::lock_guard<std::mutex> guard(names().lock);
    return names().mainBundle;
}

void GWEnvironment::setMainBundle(std::shared_ptr<GWBundle> bundle)
{
    // Settles the info dictionary from the default bundle before the replacement goes in. A later
    // bundle therefore changes what mainBundle() returns, but not infoDictionary() or the values
    // read from it.
    facts();
    std::shared_ptr<GWBundle> old;
    {
        std::lock_guard<std::mutex> guard(names().lock);
        old = std::move(names().mainBundle);
        names().mainBundle = std::move(bundle);
    }
    // The old bundle is released outside the lock.
}

// Builds the path without touching the disk. With data folder /home/u/.local/share, suite "S" and
// application "A" the result is /home/u/.local/share/S/A; a missing or empty part is left out, so
// no suite gives /home/u/.local/share/A. For the superuser, userDataHome is not looked at.
std::optional<std::string> GWEnvironment::applicationSupportDirectoryPathFor(bool superuser,
                                                                             const std::string& userDataHome,
                                                                             const std::optional<std::string>& suite,
                                                                             const std::optional<std::string>& app)
{
    std::string folder;
    if (superuser) {
        folder = GWPlatformPaths::systemDataRoot();
    } else {
        // Without a home folder the default data folder comes out relative,
        // which would put the folder wherever the process happens to run.
        if (!GWPath::isAbsolutePath(userDataHome)) {
            return std::nullopt;
        }
        // A Flatpak sandbox gives every application a data folder of its own.
        if (userDataHome.find("/.var/app/") != std::string::npos) {
            // Suite and application are not appended, as the folder already belongs to one
            // application.
            return userDataHome;
        }
        folder = userDataHome;
    }
    if (suite && !suite->empty()) {
        folder = GWPath::stringByAppendingPathComponent(folder, *suite);
    }
    if (app && !app->empty()) {
        folder = GWPath::stringByAppendingPathComponent(folder, *app);
    }
    return folder;
}

std::optional<std::string> GWEnvironment::applicationSupportDirectoryPath()
{
    std::optional<std::string> suite;
    std::optional<std::string> app;
    {
        std::lock_guard<std::mutex> guard(names().lock);
        suite = names().suiteName;
        app = names().appName;
    }
    // Nothing here sets an application name; the computed one keeps two
    // programs of one suite apart.
    if (!app) {
        // Called after the locked block, because appName() takes the same lock.
        app = appName();
    }
    // The effective user decides, so a program running with root's rights through set-user-ID uses
    // the system folder. The data home stays empty then, as the rule does not read it.
    bool superuser = ::geteuid() == 0;
    std::string dataHome = superuser ? std::string() : GWPlatformPaths::xdgDataHome(GWPath::homeDirectory());
    std::optional<std::string> folder = applicationSupportDirectoryPathFor(superuser, dataHome, suite, app);
    if (!folder) {
        return std::nullopt;
    }
    std::error_code error;
    // Its return value is also false when the folder already existed, so the result is judged by
    // the error code and by what is found at the path afterwards.
    std::filesystem::create_directories(*folder, error);
    if (error || !std::filesystem::is_directory(*folder, error)) {
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> GWEnvironment::executablePath()
{
    return GWSystemFacts::executablePath();
}

std::optional<std::string> GWEnvironment::processName()
{
    return GWSystemFacts::processName();
}

std::optional<std::string> GWEnvironment::parentProcessName()
{
    return GWSystemFacts::parentProcessName();
}

bool GWEnvironment::isDebuggerProcessName(std::string_view parentName)
{
    // The first two are prefixes, so "gdbserver" and "lldb-server" match as well; the last must
    // match in full.
    return parentName.starts_with("gdb") || parentName.starts_with("lldb") || parentName == "debugserver";
}

bool GWEnvironment::runningUnderDebugger()
{
    return facts().underDebugger;
}

std::string GWEnvironment::runningArchitecture()
{
    return GWSystemFacts::buildArchitecture();
}

// Signature 0x000306C3 has family 6, low model bits 0xC and extended model bits 3, which make
// model 0x3C and give "Haswell". With isIntel false, or with a model that is not in the table, the
// same layout falls through to the hexadecimal text, here "0x000306c3".
std::string GWEnvironment::cpuFamilyForSignature(uint32_t signature, bool isIntel)
{
    uint32_t family = (signature >> 8) & 0xF;
    uint32_t model = (signature >> 4) & 0xF;
    if (family == 0x6 || family == 0xF) {
        // The extended bits become the high half of the model. Without them 0x3C and 0x2C would
        // both read as 0xC and match no entry.
        model |= ((signature >> 16) & 0xF) << 4;
    }
    if (isIntel && family == 0x6) {
        for (const IntelFamily& entry : kIntelFamilies) {
            if (entry.model == model) {
                return entry.name;
            }
        }
    }
    char text[16];
    // A 32-bit value needs at most eight digits, so with "0x" and the terminator the text takes 11
    // of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(signature));
    return text;
}

std::optional<std::string> GWEnvironment::cpuFamily()
{
    std::optional<GWSystemFacts::CPUSignature> cpu = GWSystemFacts::cpuSignature();
    if (!cpu) {
        return std::nullopt;
    }
    return cpuFamilyForSignature(cpu->signature, cpu->isIntel);
}

std::optional<std::string> GWEnvironment::hwModel()
{
    // Has its own once flag, apart from facts(), so asking for the model does not run the whole
    // initialiser. A result of none is kept too and not looked up again.
    static gw_once_t once;
    static std::optional<std::string>* model = nullptr;
    gw_once_f(&once, [] { model = new std::optional<std::string>(GWSystemFacts::hardwareModel()); });
    return *model;
}

std::optional<std::string> GWEnvironment::hwMachine()
{
    return GWSystemFacts::machine();
}

std::optional<uint64_t> GWEnvironment::physicalMemory()
{
    return GWSystemFacts::physicalMemory();
}

// Without release data there is no dictionary at all, even when the kernel release is known. With
// VERSION_ID "12" and kernel "6.1.0", "ProductVersion" is "12" and "ProductBuildVersion" is
// "6.1.0".
std::optional<GWPlist> GWEnvironment::systemVersionDictFrom(const std::optional<GWOSRelease>& release,
                                                            const std::optional<std::string>& kernelRelease)
{
    if (!release) {
        return std::nullopt;
    }
    GWPlist dict = GWPlist::dictionary();
    // os-release names "Linux" as the value to assume when NAME is missing.
    dict.setObject("ProductName", GWPlist::string(release->value("NAME").value_or("Linux")));
    // A system without VERSION_ID gets no "ProductVersion" key rather than an empty string, so a
    // lookup gives none.
    if (std::optional<std::string> version = release->value("VERSION_ID")) {
        dict.setObject("ProductVersion", GWPlist::string(*version));
    }
    if (kernelRelease) {
        dict.setObject("ProductBuildVersion", GWPlist::string(*kernelRelease));
    }
    return dict;
}

std::optional<GWPlist> GWEnvironment::systemVersionDict()
{
    return facts().systemVersionDict;
}

std::optional<std::string> GWEnvironment::readableSystemName()
{
    return systemVersionString("ProductName");
}

std::optional<std::string> GWEnvironment::readableSystemBuild()
{
    return systemVersionString("ProductBuildVersion");
}

std::string GWEnvironment::readableSystemVersion()
{
    // Comes from GWGetSystemVersion(), not from the dictionary behind the name and build
    // accessors, and so always returns a string.
    return GWGetSystemVersion().readable;
}

bool GWEnvironment::isCursedWithDiscoveryd(const GWSystemVersion& version)
{
    // Minor 10 with patch 3 is true; patch 4 is false.
    return version.minor == 10 && version.patch < 4;
}

bool GWEnvironment::isCursedWithDiscoveryd()
{
    return isCursedWithDiscoveryd(GWGetSystemVersion());
}

double GWEnvironment::secondsSinceBoot()
{
    // 0.0 stands for an unknown uptime, since the return type has no way to say none.
    return GWSystemFacts::secondsSinceBoot().value_or(0.0);
}

std::optional<GWPlist> GWEnvironment::infoDictionaryOfExecutable(const std::string& path)
{
    std::optional<std::string> data = GWELFInfoPlist::infoPlistData(path);
    if (!data) {
        return std::nullopt;
    }
    std::optional<GWPlist> plist = GWPlist::fromData(*data);
    // Data that parses to something other than a dictionary, such as an array, is turned away
    // here, so callers can look up keys without checking the type.
    if (!plist || !plist->isDictionary()) {
        return std::nullopt;
    }
    return plist;
}
