#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include "GWFileSystem.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWPlatformPaths.h"
#include "GWPrivilegedRun.h"
#include "GWUserDefaults.h"
#include "KVCupsDebugLogging.h"

#include <QApplication>
#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>

#include <cerrno>
#include <optional>
#include <string>

// --- debug logging -----------------------------------------------------------

namespace {

constexpr const char* kLogLevelKey = "GWLogLevel";
// The state is read from this one domain, so it has to stay in debugLoggingDomains; otherwise a
// switch would not show in debugLoggingState.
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

std::optional<bool> Kestrova_Diagnostic_UtilityAppDelegate::debugLoggingState() const
{
    auto defaults = GWUserDefaults::initWithDomain(std::string(kStateDomain));
    defaults->synchronize();
    if (defaults->integerForKey(kLogLevelKey) < 1) {
        return false;
    }
    if (auto state = isCupsDebugLoggingEnabled()) {
        return state;
    }
    return cupsDebugLoggingFromPrivilegedSide(elevationCommand(), toolPath());
}

void Kestrova_Diagnostic_UtilityAppDelegate::setDebugLoggingState(bool on)
{
    // The box is off while a switch runs; a second call (a test, a shortcut)
    // is turned away rather than queued behind the first.
    if (_switchingDebugLogging) {
        GWLog(kGWLogLevelInfo, nullptr, "the logging switch still runs; switching %@ is not started",
              std::string(on ? "on" : "off"));
        return;
    }
    for (const auto& domain : debugLoggingDomains()) {
        auto defaults = GWUserDefaults::initWithDomain(domain);
        defaults->setValue(GWPlist::integer(on ? 4 : 0), kLogLevelKey);
        defaults->synchronize();
    }
    const char* name = on ? kDebugLogOn : kDebugLogOff;
    if (GWNotifyPost(name) != kGWNotifyStatusOK) {
        GWLog(kGWLogLevelError, nullptr, "could not post %@", name);
    }
    // A configuration that cannot be read may hold either: the switch runs,
    // and its answer tells.
    std::optional<bool> cups = isCupsDebugLoggingEnabled();
    if (cups == on) {
        _showDebugLoggingState(on);
        emit debugLoggingSwitchEnded();
        return;
    }
    // The privileged run asks for a password and restarts the scheduler: it
    // runs on a thread of its own while the box is off and the busy
    // indicator turns, so the window keeps answering and a click made
    // meanwhile reaches a disabled box instead of waiting to be applied.
    _switchingDebugLogging = true;
    _debugLoggingStopRequested = false;
    _debugLoggingBoxHadFocus = kestrovaLoggingCheckbox->hasFocus();
    kestrovaLoggingCheckbox->setEnabled(false);
    // Nor does a collection start while the scheduler restarts.
    saveButton->setEnabled(false);
    kestrovaLoggingCheckbox->setToolTip(QStringLiteral("Switching CUPS\u2019s debug logging\u2026"));
    if (loggingBusyIndicator != nullptr) {
        loggingBusyIndicator->setRange(0, 0);
        loggingBusyIndicator->show();
    }
    if (_debugLoggingWorker.joinable()) {
        _debugLoggingWorker.join();
    }
    std::vector<std::string> elevation = elevationCommand();
    std::string tool = toolPath();
    _debugLoggingWorker = std::thread([this, on, cups, elevation = std::move(elevation), tool = std::move(tool)] {
        DebugLoggingSwitch result = setCUPSDebugLoggingEnabled(on, cups, elevation, tool,
                                                               [this] { return _debugLoggingStopRequested.load(); });
        QMetaObject::invokeMethod(
            this, [this, on, result] { _debugLoggingSwitchFinished(on, result); }, Qt::QueuedConnection);
    });
}

void Kestrova_Diagnostic_UtilityAppDelegate::_debugLoggingSwitchFinished(bool on, const DebugLoggingSwitch& result)
{
    if (_debugLoggingWorker.joinable()) {
        _debugLoggingWorker.join();
    }
    _switchingDebugLogging = false;
    if (loggingBusyIndicator != nullptr) {
        loggingBusyIndicator->hide();
    }
    kestrovaLoggingCheckbox->setEnabled(true);
    saveButton->setEnabled(!_collecting);
    // The box shows the click only when CUPS followed it: a switch that did
    // not take leaves Kestrova's and CUPS's logging apart, which is shown
    // like a CUPS level that cannot be read.
    _showDebugLoggingState(result.cups == on ? std::optional<bool>(on) : std::nullopt);
    if (_debugLoggingBoxHadFocus && QApplication::activeModalWidget() == nullptr) {
        kestrovaLoggingCheckbox->setFocus(Qt::OtherFocusReason);
    }
    if (result.problem) {
        _beginAlertSheet(QStringLiteral("Authorization Error"), QStringLiteral("OK"),
                         QString::fromStdString(*result.problem));
    }
    emit debugLoggingSwitchEnded();
}

void Kestrova_Diagnostic_UtilityAppDelegate::_stopDebugLoggingSwitch()
{
    if (_debugLoggingWorker.joinable()) {
        _debugLoggingStopRequested = true;
        _debugLoggingWorker.join();
    }
}

void Kestrova_Diagnostic_UtilityAppDelegate::toggleKestrovaLoggingCheckbox()
{
    // From the unknown state a click gives "checked".
    setDebugLoggingState(kestrovaLoggingCheckbox->checkState() == Qt::Checked);
}

std::optional<bool> Kestrova_Diagnostic_UtilityAppDelegate::isCupsDebugLoggingEnabled()
{
    std::optional<std::string> text = GWReadFile(GWPlatformPaths::cupsdConf());
    if (!text) {
        // Without a configuration the scheduler keeps its default level,
        // which is no debug level; one it cannot let us read (cupsd writes
        // it 0640 root:lp) may say anything.
        if (errno == ENOENT) {
            return false;
        }
        return std::nullopt;
    }
    return KVCupsdConfAsksForDebugLogging(*text);
}

Kestrova_Diagnostic_UtilityAppDelegate::DebugLoggingSwitch Kestrova_Diagnostic_UtilityAppDelegate::
    setCUPSDebugLoggingEnabled(bool on, std::optional<bool> before, const std::vector<std::string>& elevation,
                               const std::string& tool, const std::function<bool()>& stop)
{
    GWPrivilegedRun run(elevation);
    auto outcome = run.run(tool, {on ? "--logEnable" : "--logDisable"}, stop);
    if (outcome.result != GWPrivilegedRun::Result::Completed) {
        GWLog(kGWLogLevelError, nullptr, "the privileged logging switch did not run: %@", outcome.reason);
        // A dismissed dialog or a refused password is the user's answer:
        // nothing more is shown, and nothing was switched. Where no password
        // could even be asked for, the sheet says why instead of blaming one.
        return {before, privilegedRunProblem(outcome, elevation)};
    }
    // The state is read back: from the configuration while it can be read,
    // else the switch's own word (it exits 0 only when the scheduler took
    // it), else the privileged side is asked.
    if (auto state = isCupsDebugLoggingEnabled()) {
        return {state, std::nullopt};
    }
    if (outcome.status == 0) {
        return {on, std::nullopt};
    }
    GWLog(kGWLogLevelError, nullptr, "the privileged logging switch did not take: status %d", outcome.status);
    return {cupsDebugLoggingFromPrivilegedSide(elevation, tool, stop), std::nullopt};
}

std::optional<bool> Kestrova_Diagnostic_UtilityAppDelegate::cupsDebugLoggingFromPrivilegedSide(
    const std::vector<std::string>& elevation, const std::string& tool, const std::function<bool()>& stop)
{
    GWPrivilegedRun run(elevation);
    auto outcome = stop ? run.run(tool, {"--logStatus"}, stop) : run.run(tool, {"--logStatus"});
    if (outcome.result == GWPrivilegedRun::Result::Completed && outcome.status == 0) {
        if (outcome.output == "on\n") {
            return true;
        }
        if (outcome.output == "off\n") {
            return false;
        }
    }
    std::string reason = outcome.result != GWPrivilegedRun::Result::Completed ? outcome.reason
                         : outcome.status != 0 ? "it ended with status " + std::to_string(outcome.status)
                                               : std::string("it answered neither on nor off");
    GWLog(kGWLogLevelError, nullptr, "whether CUPS logs at a debug level is unknown: %@", reason);
    return std::nullopt;
}

void Kestrova_Diagnostic_UtilityAppDelegate::_showDebugLoggingState(std::optional<bool> state)
{
    if (state) {
        kestrovaLoggingCheckbox->setTristate(false);
        kestrovaLoggingCheckbox->setChecked(*state);
        kestrovaLoggingCheckbox->setToolTip(QString());
        return;
    }
    kestrovaLoggingCheckbox->setCheckState(Qt::PartiallyChecked);
    kestrovaLoggingCheckbox->setToolTip(
        QStringLiteral("CUPS's debug logging could not be read or does not match Kestrova's. "
                       "Click to switch both on."));
}
