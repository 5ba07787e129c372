// Pictures of the window and of each dialog as a customer sees them: a real X
// server (Xvfb) and Qt's X11 platform. They are saved to the build folder's
// "screenshots" folder for people to look at.

#include "GWEnvironment.h"
#include "GWTask.h"
#include "KVCupsTestServer.h"
#include "KVDesktopTestSupport.h"
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cups/cups.h>
#include <filesystem>

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kOpenbox = "/usr/bin/openbox";

// An X server of the test's own on a free display, stopped with the test.
class KVXServer {
public:
    KVXServer()
    {
        if (::access(kXvfb, X_OK) != 0) {
            _error = "Xvfb is not installed";
            return;
        }
        _task = std::make_unique<GWTask>(
            kXvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                                            "-noreset"});
        _task->setStandardOutput(GWTask::Output::Pipe);
        _task->setStandardError(GWTask::Output::Null);
        _task->launch();
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        char c = 0;
        while (::read(_task->standardOutputDescriptor(), &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        if (number.empty()) {
            _error = "Xvfb did not start";
            return;
        }
        _display = ":" + number;

        // A window manager, so that windows have the frames and title bars a
        // desktop gives them. It signals readiness by making a file.
        if (::access(kOpenbox, X_OK) == 0) {
            std::string ready = _folder / "wm-ready";
            _wm = std::make_unique<GWTask>(
                kOpenbox, std::vector<std::string>{"--sm-disable", "--startup", "/usr/bin/touch '" + ready + "'"});
            _wm->setEnvironmentOverrides({"DISPLAY=" + _display, "HOME=" + _folder.path(),
                                          "XDG_CONFIG_HOME=" + (_folder / "config")});
            _wm->setStandardOutput(GWTask::Output::Null);
            _wm->setStandardError(GWTask::Output::Null);
            _wm->launch();
            for (int i = 0; i < 200 && ::access(ready.c_str(), F_OK) != 0; ++i) {
                ::usleep(50000);
            }
        }
    }
    ~KVXServer()
    {
        if (_wm) {
            _wm->terminate();
        }
        if (_task) {
            _task->terminate();
        }
    }
    const std::string& display() const { return _display; }
    const std::string& error() const { return _error; }

private:
    KVTemporaryFolder _folder{"kvxserver-"};
    std::unique_ptr<GWTask> _task;
    std::unique_ptr<GWTask> _wm;
    std::string _display;
    std::string _error;
};

// The X server of this process. The application connected to it lives to
// the end of the process (a second one cannot be made), so the server does
// too, through every repetition of the suite.
KVXServer& testXServer()
{
    static KVXServer server;
    return server;
}

std::string screenshotFolder()
{
    std::string folder = std::string(KESTROVA_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

// The screen area of the given windows, with a margin, from the X server.
bool saveScreenshot(const std::string& name, const std::vector<QWidget*>& windows)
{
    QApplication::processEvents();
    ::usleep(300000);
    QApplication::processEvents();
    QRect area;
    for (QWidget* w : windows) {
        area = area.united(w->frameGeometry());
    }
    area.adjust(-16, -16, 16, 16);
    area = area.intersected(QApplication::primaryScreen()->geometry());
    QPixmap picture = QApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return picture.save(QString::fromStdString(screenshotFolder() + "/" + name + ".png"));
}

class KVDesktopScreenshotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KVXServer& xserver = testXServer();
        if (xserver.display().empty() || qApp != nullptr) {
            return;
        }
        qputenv("DISPLAY", QByteArray::fromStdString(xserver.display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        KVDesktopApplication();
        // A light backdrop, as a desktop has, so the window's edges show.
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    void SetUp() override
    {
        if (testXServer().display().empty()) {
            GTEST_SKIP() << testXServer().error();
        }
        GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
        // A device that always fails, for the picture of a page that did not print.
        server.addBackend("kvjammed", "[ $# -eq 0 ] && exit 0\necho 'ERROR: the paper is jammed in tray 1' >&2\nexit 1\n");
        if (KVCupsTestServer::isAvailable() && server.start() && server.addIppEvePrinter("FrontDesk")) {
            server.runClient("/usr/sbin/lpadmin", {"-h", server.serverAddress(), "-p", "FrontDesk", "-D",
                                                   "Front Desk Printer", "-o", "printer-is-shared=true"});
            _cups = std::make_unique<KVScopedEnvironment>("CUPS_SERVER", server.serverAddress().c_str());
            cupsSetServer(server.serverAddress().c_str());
        }
        delegate = std::make_unique<Kestrova_Diagnostic_UtilityAppDelegate>();
        delegate->loadWindow();
        delegate->setToolPath(KESTROVA_EXECUTABLE);
        delegate->setRevealHandler([](const std::string&) {});
        delegate->applicationDidFinishLaunching();
        delegate->window()->move(200, 120);
        delegate->window()->show();
        ASSERT_TRUE(KVPumpUntil([&] { return delegate->window()->isVisible(); }));
    }

    void TearDown() override
    {
        delegate.reset();
        cupsSetServer(nullptr);
    }

    // Starts a save to the path, answering the file dialog.
    void startSave(const std::string& path)
    {
        QTimer poll;
        bool answered = false;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); dialog && !answered) {
                answered = true;
                dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path));
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
        });
        poll.start(10);
        QTimer::singleShot(20000, [] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                dialog->reject();
            }
        });
        delegate->saveLogsAs();
        ASSERT_TRUE(answered);
    }

    // A sheet counts as shown once its window is on screen and its layout
    // has given every button a place: on a busy machine a box is visible a
    // moment before that, with buttons still of no height.
    QMessageBox* waitForSheet()
    {
        QMessageBox* box = nullptr;
        KVPumpUntil(
            [&] {
                box = KVVisibleMessageBox();
                if (box == nullptr || box->windowHandle() == nullptr || !box->windowHandle()->isExposed()) {
                    return false;
                }
                for (QAbstractButton* button : box->buttons()) {
                    if (button->height() == 0) {
                        return false;
                    }
                }
                return true;
            },
            180.0);
        return box;
    }

    // Nothing in the window may be cut off: every label and button gets at
    // least the room its text asks for.
    static void expectNothingClipped(QWidget* top)
    {
        for (QWidget* w : top->findChildren<QWidget*>()) {
            if (!w->isVisible() || qobject_cast<QDialog*>(w) != nullptr) {
                continue;
            }
            if (qobject_cast<QAbstractButton*>(w) != nullptr || qobject_cast<QComboBox*>(w) != nullptr) {
                EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->objectName().toStdString();
                EXPECT_GE(w->height(), w->minimumSizeHint().height()) << w->objectName().toStdString();
            }
        }
    }

    // Sends the test page to the selected queue, waits for its follow to
    // end and takes the picture of the status line it leaves.
    void pictureOfTestPageStatus(const std::string& picture)
    {
        ASSERT_TRUE(delegate->sendTestPageDirectButton->isEnabled());
        delegate->sendTestPageDirectButton->click();
        ASSERT_TRUE(KVPumpUntil([&] { return delegate->lastTestPageReport().has_value(); }, 120.0))
            << delegate->testPageStatus();
        EXPECT_TRUE(delegate->testPageStatusLabel->isVisible());
        expectNothingClipped(delegate->window());
        // The whole line fits the window: it wraps rather than being cut.
        QLabel* line = delegate->testPageStatusLabel;
        EXPECT_GE(line->height(), line->heightForWidth(line->width()));
        EXPECT_TRUE(saveScreenshot(picture, {delegate->window()}));
    }

    // Waits for the sheet with the title, takes its picture over the window
    // and dismisses it.
    void pictureOfSheet(const std::string& title, const std::string& picture)
    {
        QMessageBox* box = waitForSheet();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), title);
        expectNothingClipped(box);
        EXPECT_TRUE(saveScreenshot(picture, {delegate->window(), box}));
        box->buttons().front()->click();
    }

    KVDesktopWorld world;
    KVCupsTestServer server;
    std::unique_ptr<KVScopedEnvironment> _cups;
    std::unique_ptr<Kestrova_Diagnostic_UtilityAppDelegate> delegate;
};

TEST_F(KVDesktopScreenshotTest, MainWindow)
{
    expectNothingClipped(delegate->window());
    EXPECT_TRUE(saveScreenshot("main-window", {delegate->window()}));
}

TEST_F(KVDesktopScreenshotTest, TestPageStatusLine)
{
    if (!server.isRunning()) {
        GTEST_SKIP() << "no private scheduler: " << server.lastError();
    }
    pictureOfTestPageStatus("test-page-status");
}

TEST_F(KVDesktopScreenshotTest, TestPageAbortedStatusLine)
{
    if (!server.isRunning()) {
        GTEST_SKIP() << "no private scheduler: " << server.lastError();
    }
    std::string output;
    ASSERT_EQ(server.runClient("/usr/sbin/lpadmin",
                               {"-h", server.serverAddress(), "-p", "Jammed", "-E", "-v", "kvjammed:/tray1", "-D",
                                "Jammed Printer", "-o", "printer-is-shared=true", "-o",
                                "printer-error-policy=abort-job"},
                               &output),
              0)
        << output;
    delegate->refreshPrinterMenu();
    QComboBox* menu = delegate->printerMenuButton;
    menu->setCurrentIndex(menu->findText("Jammed Printer"));
    ASSERT_NO_FATAL_FAILURE(pictureOfTestPageStatus("test-page-aborted-status"));
    EXPECT_NE(delegate->testPageStatus().find("aborted"), std::string::npos) << delegate->testPageStatus();
}

TEST_F(KVDesktopScreenshotTest, ProgressThenFailure)
{
    // The stand-in elevation waits for the picture of the progress panel,
    // then refuses.
    std::string release = world.folder() / "release";
    world.setElevation("i=0; while [ ! -e '" + release + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; exit 126");
    startSave(world.folder() / "home/Documents/report.zip");
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->progressPanel->isVisible(); }));
    EXPECT_TRUE(saveScreenshot("progress-panel", {delegate->window(), delegate->progressPanel}));
    KVWriteFile(release, "");
    pictureOfSheet("Error Saving Diagnostic Info", "error-saving-sheet");
}

TEST_F(KVDesktopScreenshotTest, SavedSheet)
{
    world.setGatheringElevation();
    startSave(world.folder() / "home/Documents/report.zip");
    pictureOfSheet("Diagnostic File Saved", "saved-sheet");
}

TEST_F(KVDesktopScreenshotTest, AuthorizationErrorSheet)
{
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    world.setElevationCommand({world.folder() / "no-such-elevation-tool"});
    delegate->kestrovaLoggingCheckbox->click();
    pictureOfSheet("Authorization Error", "authorization-error-sheet");
}

}  // namespace
