#pragma once

// Shared pieces of the window tests: one QApplication per test process, a
// bounded event pump, and a private world for the controller (home, config,
// temporary folder, system root and a stand-in elevation command).

#include "GWLogger.h"
#include "GWPlist.h"
#include "GWUserDefaults.h"
#include "KVTestFiles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Fontconfig and the session-bus library that Qt's X11 platform loads keep
// their caches for the life of the process, which the leak checker of the
// sanitizer builds would report at exit.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

// The application of this test process, made on first use. Without a
// platform chosen by the caller, Qt's offscreen platform is used.
inline QApplication& KVDesktopApplication()
{
    static int argc = 1;
    static char name[] = "kestrova-desktop-tests";
    static char* argv[] = {name, nullptr};
    // Kept to the end of the process: Qt's own objects outlive every test.
    static QApplication* application = nullptr;
    if (application == nullptr) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        application = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    return *application;
}

// Serves events until the condition holds or the time is up; its last value.
inline bool KVPumpUntil(const std::function<bool()>& condition, double seconds = 10.0)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > static_cast<qint64>(seconds * 1000)) {
            return condition();
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(2000);
    }
    return true;
}

// The visible message box among the top-level widgets, if any.
inline QMessageBox* KVVisibleMessageBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

// The box's button with the text; nullptr when it has none.
inline QAbstractButton* KVButtonOf(QMessageBox* box, const std::string& text)
{
    for (QAbstractButton* button : box->buttons()) {
        if (button->text().toStdString() == text) {
            return button;
        }
    }
    return nullptr;
}

struct KVSheetText {
    std::string title;
    std::string text;
    std::string message;
    std::vector<std::string> buttons;
};

inline KVSheetText KVTextOf(QMessageBox* box)
{
    KVSheetText text;
    text.title = box->windowTitle().toStdString();
    text.text = box->text().toStdString();
    text.message = box->informativeText().toStdString();
    for (QAbstractButton* button : box->buttons()) {
        text.buttons.push_back(button->text().toStdString());
    }
    return text;
}

// Every line the logger writes while it lives, at the info level and above,
// into the file at the path (and to nowhere else).
class KVCapturedLog {
public:
    explicit KVCapturedLog(std::string path) : _path(std::move(path))
    {
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (_fd < 0) {
            ADD_FAILURE() << "cannot open " << _path;
            return;
        }
        GWLogger& logger = GWLogger::instance();
        logger.preventLogToFile();
        logger.setLogToFile(false);
        auto suite = GWUserDefaults::standardUserDefaults();
        suite->setValue(GWPlist::integer(kGWLogLevelInfo), "GWLogLevel");
        suite->synchronize();
        logger.refreshLogLevel();
        logger.addOutputFileDescriptor(_fd);
    }
    ~KVCapturedLog()
    {
        if (_fd >= 0) {
            GWLogger::instance().removeOutputFileDescriptor(_fd);
            ::close(_fd);
        }
    }
    KVCapturedLog(const KVCapturedLog&) = delete;
    KVCapturedLog& operator=(const KVCapturedLog&) = delete;

    bool isOpen() const { return _fd >= 0; }
    std::string text() const { return KVReadFile(_path); }

private:
    std::string _path;
    int _fd = -1;
};

// A zip archive like an incomplete gathering's, made with zip in the folder:
// one top folder "report" holding a file and a manifest that lists the
// skipped sources, each a source and its reason. Its path.
inline std::string KVArchiveWithSkipped(const KVTemporaryFolder& folder,
                                        const std::vector<std::pair<std::string, std::string>>& skipped,
                                        const std::vector<std::pair<std::string, std::string>>& findings = {})
{
    GWPlist list = GWPlist::array();
    for (const auto& [source, reason] : skipped) {
        GWPlist item = GWPlist::dictionary();
        item.setObject("source", GWPlist::string(source));
        item.setObject("reason", GWPlist::string(reason));
        item.setObject("detail", GWPlist::string("for the test"));
        list.append(item);
    }
    GWPlist manifest = GWPlist::dictionary();
    manifest.setObject("skipped", list);
    manifest.setObject("complete", GWPlist::boolean(skipped.empty()));
    // Each finding as (severity, title), as the gathering writes them.
    GWPlist found = GWPlist::array();
    for (const auto& [severity, title] : findings) {
        GWPlist item = GWPlist::dictionary();
        item.setObject("rule", GWPlist::string("test-rule"));
        item.setObject("severity", GWPlist::string(severity));
        item.setObject("title", GWPlist::string(title));
        item.setObject("evidence", GWPlist::array());
        found.append(item);
    }
    manifest.setObject("findings", found);
    KVWriteFile(folder / "made/report/.manifest.plist", manifest.xmlData());
    KVWriteFile(folder / "made/report/.index.plist", "index");
    std::string archive = folder / "made/report.zip";
    std::string command = "cd '" + (folder / "made") + "' && /usr/bin/zip -qr report.zip report";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return archive;
}

// A private home and temporary folder for the controller, the system files
// below a fixture root, and an elevation command that is a script of the
// test's own: it records its arguments, one a line, then does what the test
// asked.
class KVDesktopWorld {
public:
    KVDesktopWorld()
        : _folder("kvdesktop-"),
          _home("HOME", (_folder / "home").c_str()),
          _config("XDG_CONFIG_HOME", (_folder / "home/.config").c_str()),
          _data("XDG_DATA_HOME", (_folder / "home/.local/share").c_str()),
          _state("XDG_STATE_HOME", (_folder / "home/.local/state").c_str()),
          _tmp("TMPDIR", (_folder / "tmp").c_str()),
          _root("KESTROVA_SYSROOT", (_folder / "root").c_str()),
          _profile("KESTROVA_SYSTEM_PROFILE_PROGRAM", "/bin/echo"),
          _report("KESTROVA_NETWORK_REPORT_PROGRAM", "/bin/echo")
    {
        for (const char* dir : {"home/.config", "home/Documents", "tmp", "root/etc/cups", "out"}) {
            KVWriteFile(_folder / (std::string(dir) + "/.keep"), "");
        }
        // Qt keeps its own settings (the file dialog's last folder) below the
        // config folder it finds first in the process, and makes that folder
        // again when a later test's dialog saves them; pointed at each world's
        // own, they go with the world.
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(_folder / "home/.config"));
        }
    }

    const KVTemporaryFolder& folder() const { return _folder; }
    std::string recordPath() const { return _folder / "elevation-arguments"; }
    std::string cupsdConf() const { return _folder / "root/etc/cups/cupsd.conf"; }

    // The stand-in elevation: records, then runs the body (shell text).
    void setElevation(const std::string& body)
    {
        setElevationCommand({_folder.writeScript("elevate", "printf '%s\\n' \"$@\" > '" + recordPath() + "'\n" + body)});
    }

    // Runs the program inside a network namespace of its own (loopback
    // only), so a gathering never reaches the real network.
    void setGatheringElevation()
    {
        std::string map = ::geteuid() == 0 ? "" : "--map-current-user ";
        setElevation("exec /usr/bin/unshare --net " + map + "-- /usr/bin/env -u PKEXEC_UID -u SUDO_UID \"$@\"");
    }

    void setElevationCommand(const std::vector<std::string>& command)
    {
        GWPlist list = GWPlist::array();
        for (const auto& word : command) {
            list.append(GWPlist::string(word));
        }
        auto defaults = GWUserDefaults::initWithDomain(std::string("com.holvek.kestrova"));
        defaults->setValue(list, "KVElevationCommand");
        defaults->synchronize();
    }

    // The recorded arguments; empty when the elevation never ran.
    std::vector<std::string> recordedArguments() const
    {
        std::vector<std::string> lines;
        std::string text = KVReadFile(recordPath());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

private:
    KVTemporaryFolder _folder;
    KVScopedEnvironment _home, _config, _data, _state, _tmp, _root, _profile, _report;
};
