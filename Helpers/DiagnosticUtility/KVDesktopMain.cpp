/*
 * Opens the desktop window and hands control to Qt's event loop, or ends early with a usage line
 * when the environment names no display. KVDesktopApplicationMain runs the whole sequence: session
 * check, suite name, QApplication, its names and icon, then the delegate that loads the window.
 * The order matters, since Qt needs its application object before any widget exists.
 */
#include "KVDesktopMain.h"

#include "GWEnvironment.h"
#include "KVDiagnosticUtilityMain.h"
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>

namespace {

bool isSet(const char* name)
{
    // A variable set to nothing counts as unset, so an empty DISPLAY does not pass for a display.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

const char* const kKVDesktopFileName = "kestrova-diag";

bool KVDesktopSessionAvailable()
{
    // QT_QPA_PLATFORM is enough by itself, so a platform such as offscreen runs with no display at
    // all.
    return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

void KVConfigureDesktopApplication()
{
    QApplication::setApplicationName(QStringLiteral("Kestrova Diagnostic Utility"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrova Diagnostic Utility"));
    QApplication::setOrganizationDomain(QStringLiteral("holvek.com"));
    QApplication::setDesktopFileName(QString::fromLatin1(kKVDesktopFileName));
    QApplication::setWindowIcon(Kestrova_Diagnostic_UtilityAppDelegate::applicationIcon());
}

int KVDesktopApplicationMain(int argc, char** argv)
{
    if (!KVDesktopSessionAvailable()) {
        // Qt would abort without a display; say what is wrong and how the tool
        // can be used from a terminal instead, on one line.
        std::fputs("kestrova-diag: no desktop session to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                   "usage: kestrova-diag --gatherLogs|--gatherLogsWithJobData ARCHIVE USER | --netDiagnostics | "
                   "--logEnable | --logDisable | --logStatus\n",
                   stderr);
        return kKVExitUsage;
    }
    GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
    QApplication application(argc, argv);
    KVConfigureDesktopApplication();
    QApplication::setQuitOnLastWindowClosed(Kestrova_Diagnostic_UtilityAppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    // Declared after the application so that it is destroyed first, while Qt is still there.
    Kestrova_Diagnostic_UtilityAppDelegate delegate;
    delegate.loadWindow();
    delegate.applicationDidFinishLaunching();
    delegate.window()->show();
    return QApplication::exec();
}
