#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include "GWLogger.h"
#include "GWNotify.h"
#include "GWPlatformPaths.h"
#include "GWPrivilegedRun.h"
#include "GWUserDefaults.h"
#include "KVCupsDebugLogging.h"

#include <QCheckBox>

#include <fstream>
#include <iterator>

// --- debug logging -----------------------------------------------------------

namespace {

constexpr const char* kLogLevelKey = "GWLogLevel";
constexpr const char* kStateDomain = "com.holvek.kestrova.diags";
constexpr const char* kDebugLogOn = "com.brimsoltek.kestrova.debugLogOn";
constexpr const char* kDebugLogOff = "com.brimsoltek.kestrova.debugLogOff";

}  // namespace

const std::vector<std::string>& Kestrova_Diagnostic_UtilityAppDelegate::debugLoggingDomains()
{
    static const std::vector<std::string> domains = {"com.holvek.kestrova", "com.holvek.kestrovapro",
                                                     "com.holvek.kestrova.diags", "com.holvek.kestrovapro.admin"};
    return domains;
}

bool Kestrova_Diagnostic_UtilityAppDelegate::debugLoggingState() const
{
    auto defaults = GWUserDefaults::initWithDomain(std::string(kStateDomain));
    defaults->synchronize();
    if (defaults->integerForKey(kLogLevelKey) < 1) {
        return false;
    }
    return isCupsDebugLoggingEnabled();
}

void Kestrova_Diagnostic_UtilityAppDelegate::setDebugLoggingState(bool on)
{
    for (const auto& domain : debugLoggingDomains()) {
        auto defaults = GWUserDefaults::initWithDomain(domain);
        defaults->setValue(GWPlist::integer(on ? 4 : 0), kLogLevelKey);
        defaults->synchronize();
    }
    const char* name = on ? kDebugLogOn : kDebugLogOff;
    if (GWNotifyPost(name) != kGWNotifyStatusOK) {
        GWLog(kGWLogLevelError, nullptr, "could not post %@", name);
    }
    if (isCupsDebugLoggingEnabled() != on) {
        setCUPSDebugLoggingEnabled(on);
    }
}

void Kestrova_Diagnostic_UtilityAppDelegate::toggleKestrovaLoggingCheckbox()
{
    setDebugLoggingState(kestrovaLoggingCheckbox->isChecked());
}

bool Kestrova_Diagnostic_UtilityAppDelegate::isCupsDebugLoggingEnabled()
{
    std::ifstream in(GWPlatformPaths::cupsdConf(), std::ios::binary);
    if (!in) {
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && KVCupsdConfAsksForDebugLogging(text);
}

void Kestrova_Diagnostic_UtilityAppDelegate::setCUPSDebugLoggingEnabled(bool on)
{
    GWPrivilegedRun run(elevationCommand());
    auto outcome = run.run(toolPath(), {on ? "--logEnable" : "--logDisable"});
    switch (outcome.result) {
    case GWPrivilegedRun::Result::NotAuthorized:
        // A dismissed dialog is the user's answer: nothing more is shown.
        GWLog(kGWLogLevelError, nullptr, "the right to switch CUPS logging was not granted: %@", outcome.reason);
        return;
    case GWPrivilegedRun::Result::LaunchFailed:
        GWLog(kGWLogLevelError, nullptr, "the privileged logging switch could not be started: %@", outcome.reason);
        _beginAlertSheet(QStringLiteral("Authorization Error"), QStringLiteral("OK"),
                         QStringLiteral("Authorization failed.  The user name and password may have been entered "
                                        "incorrectly."));
        return;
    case GWPrivilegedRun::Result::Completed:
        return;
    }
}
