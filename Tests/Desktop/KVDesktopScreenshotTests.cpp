// Pictures of the window and of each dialog as a customer sees them: a real X
// server (Xvfb) and Qt's X11 platform. They are saved to the build folder's
// "screenshots" folder for people to look at.

#include "GWEnvironment.h"
#include "GWTask.h"
#include "KVCupsTestServer.h"
#include "KVDesktopTestSupport.h"
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cups/cups.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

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

// Waits for the windows to show at the sizes they last asked for.
//
// A top-level window's size is only asked of the X server; the window
// manager grants each request in its own time, and Qt takes every size the
// server then reports as the window's. A report on an older request that
// arrives after a newer request was made sets the window back, for a moment,
// to the older size, with the controls squeezed into it, until the report on
// the newer request follows. On a busy machine that moment can fall on a
// measurement or a picture. A window has settled when the server holds the
// size it last asked for, Qt's window has that size, and Qt has handled
// everything the server sent before it said so.
class KVWindowSettling : public QObject, public QAbstractNativeEventFilter {
public:
    KVWindowSettling()
    {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        _connection = x11 != nullptr ? x11->connection() : nullptr;
        if (_connection != nullptr) {
            static constexpr char name[] = "_KV_TEST_SETTLE_MARK";
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                _connection, xcb_intern_atom(_connection, 0, sizeof name - 1, name), nullptr);
            if (reply != nullptr) {
                _marker = reply->atom;
                std::free(reply);
            }
        }
        qApp->installEventFilter(this);
        qApp->installNativeEventFilter(this);
    }

    bool waitUntilSettled(const std::vector<QWidget*>& windows, double seconds = 60.0)
    {
        if (_connection == nullptr || _marker == XCB_ATOM_NONE) {
            ADD_FAILURE() << "no X11 connection to ask the window sizes of";
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        auto remaining = [&] { return seconds - static_cast<double>(timer.elapsed()) / 1000.0; };
        for (;;) {
            std::vector<QSize> held;
            for (QWidget* window : windows) {
                held.push_back(_serverSize(window));
            }
            // The marker is set after the sizes were read, so its notice
            // comes after everything the server sent before it answered.
            bool marked = _mark(windows.front(), remaining());
            bool settled = marked;
            for (size_t i = 0; settled && i < windows.size(); ++i) {
                auto asked = _asked.find(windows[i]);
                settled = asked != _asked.end() && windows[i]->size() == asked->second &&
                          held[i] == _nativeSize(windows[i], asked->second);
            }
            if (settled) {
                return true;
            }
            if (!marked || remaining() < 0) {
                for (size_t i = 0; i < windows.size(); ++i) {
                    auto asked = _asked.find(windows[i]);
                    QSize want = asked != _asked.end() ? asked->second : QSize();
                    ADD_FAILURE() << windows[i]->metaObject()->className() << " did not settle: asked "
                                  << want.width() << "x" << want.height() << ", has " << windows[i]->width() << "x"
                                  << windows[i]->height() << ", the X server holds " << held[i].width() << "x"
                                  << held[i].height();
                }
                return false;
            }
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            ::usleep(2000);
        }
    }

protected:
    // Sizes the program sets come as resize events of its own; those the
    // window system reports are spontaneous.
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && !event->spontaneous()) {
            if (auto* widget = qobject_cast<QWidget*>(object); widget != nullptr && widget->isWindow()) {
                if (_asked.find(widget) == _asked.end()) {
                    connect(widget, &QObject::destroyed, this, [this, widget] { _asked.erase(widget); });
                }
                _asked[widget] = static_cast<QResizeEvent*>(event)->size();
            }
        }
        return false;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type == "xcb_generic_event_t") {
            auto* event = static_cast<xcb_generic_event_t*>(message);
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == _marker) {
                ++_marksSeen;
            }
        }
        return false;
    }

private:
    QSize _serverSize(QWidget* window) const
    {
        xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(
            _connection, xcb_get_geometry(_connection, static_cast<xcb_drawable_t>(window->winId())), nullptr);
        if (reply == nullptr) {
            return {};
        }
        QSize size(reply->width, reply->height);
        std::free(reply);
        return size;
    }

    static QSize _nativeSize(QWidget* window, QSize size)
    {
        qreal ratio = window->devicePixelRatioF();
        return QSize(qRound(size.width() * ratio), qRound(size.height() * ratio));
    }

    // Sets the marker property on the window and serves events until Qt
    // has read the server's notice of it; the sizes Qt read before it are
    // then delivered to the windows.
    bool _mark(QWidget* window, double seconds)
    {
        uint32_t value = ++_marksSent;
        xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), _marker,
                            XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(_connection);
        if (!KVPumpUntil([&] { return _marksSeen >= value; }, std::max(seconds, 0.0))) {
            return false;
        }
        QGuiApplication::sync();
        return true;
    }

    xcb_connection_t* _connection = nullptr;
    xcb_atom_t _marker = XCB_ATOM_NONE;
    uint32_t _marksSent = 0;
    uint32_t _marksSeen = 0;
    std::map<const QWidget*, QSize> _asked;
};

std::string screenshotFolder()
{
    std::string folder = std::string(KESTROVA_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

// The screen area of the given windows, with a margin, from the X server,
// once the windows have settled.
bool saveScreenshot(KVWindowSettling& settling, const std::string& name, const std::vector<QWidget*>& windows)
{
    if (!settling.waitUntilSettled(windows)) {
        return false;
    }
    // Painted, and a moment for the window manager to draw the frames.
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
        settling = new KVWindowSettling;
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
        delegate->setRevealHandler([](const std::string&) { return std::optional<std::string>(); });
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
        if (box != nullptr && !settling->waitUntilSettled({delegate->window(), box})) {
            return nullptr;
        }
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
        pictureOfStatusLine(picture);
    }

    // The picture of the status line as it stands.
    void pictureOfStatusLine(const std::string& picture)
    {
        // The window grew for the line; measured at the size it grew to.
        ASSERT_TRUE(settling->waitUntilSettled({delegate->window()}));
        EXPECT_TRUE(delegate->testPageStatusLabel->isVisible());
        expectNothingClipped(delegate->window());
        // The whole line fits the window: it wraps rather than being cut.
        QLabel* line = delegate->testPageStatusLabel;
        EXPECT_GE(line->height(), line->heightForWidth(line->width()));
        EXPECT_TRUE(saveScreenshot(*settling, picture, {delegate->window()}));
    }

    // Waits for the sheet with the title, takes its picture over the window
    // and dismisses it.
    void pictureOfSheet(const std::string& title, const std::string& picture)
    {
        QMessageBox* box = waitForSheet();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), title);
        expectNothingClipped(box);
        EXPECT_TRUE(saveScreenshot(*settling, picture, {delegate->window(), box}));
        box->buttons().front()->click();
    }

    static KVWindowSettling* settling;
    KVDesktopWorld world;
    KVCupsTestServer server;
    std::unique_ptr<KVScopedEnvironment> _cups;
    std::unique_ptr<Kestrova_Diagnostic_UtilityAppDelegate> delegate;
};

KVWindowSettling* KVDesktopScreenshotTest::settling = nullptr;

TEST_F(KVDesktopScreenshotTest, MainWindow)
{
    ASSERT_TRUE(settling->waitUntilSettled({delegate->window()}));
    expectNothingClipped(delegate->window());
    EXPECT_TRUE(saveScreenshot(*settling, "main-window", {delegate->window()}));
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
    EXPECT_NE(delegate->testPageStatus().find("was not printed"), std::string::npos) << delegate->testPageStatus();
}

TEST_F(KVDesktopScreenshotTest, TestPageUnsharedPrinterStatusLine)
{
    if (!server.isRunning()) {
        GTEST_SKIP() << "no private scheduler: " << server.lastError();
    }
    std::string output;
    ASSERT_EQ(server.runClient("/usr/sbin/lpadmin",
                               {"-h", server.serverAddress(), "-p", "FrontDesk", "-o", "printer-is-shared=false"},
                               &output),
              0)
        << output;
    delegate->refreshPrinterMenu();
    EXPECT_NE(delegate->testPageStatus().find("is not shared"), std::string::npos) << delegate->testPageStatus();
    pictureOfStatusLine("test-page-unshared-status");
}

TEST_F(KVDesktopScreenshotTest, TestPageCUPSNotRunningStatusLine)
{
    if (!server.isRunning()) {
        GTEST_SKIP() << "no private scheduler: " << server.lastError();
    }
    server.stop();
    // Not the freed port, which another test's scheduler may take.
    std::string nowhere = world.folder() / "no-scheduler.sock";
    _cups.reset();
    _cups = std::make_unique<KVScopedEnvironment>("CUPS_SERVER", nowhere.c_str());
    cupsSetServer(nowhere.c_str());
    delegate->refreshPrinterMenu();
    EXPECT_EQ(delegate->printerMenuButton->currentText().toStdString(), "CUPS Not Running");
    EXPECT_NE(delegate->testPageStatus().find("CUPS is not running"), std::string::npos) << delegate->testPageStatus();
    pictureOfStatusLine("test-page-cups-not-running-status");
}

TEST_F(KVDesktopScreenshotTest, ProgressThenFailure)
{
    // The stand-in elevation waits for the picture of the progress panel,
    // then refuses.
    std::string release = world.folder() / "release";
    world.setElevation("i=0; while [ ! -e '" + release + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; exit 126");
    startSave(world.folder() / "home/Documents/report.zip");
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->progressPanel->isVisible(); }));
    EXPECT_TRUE(saveScreenshot(*settling, "progress-panel", {delegate->window(), delegate->progressPanel}));
    KVWriteFile(release, "");
    pictureOfSheet("Error Saving Diagnostic Info", "error-saving-sheet");
}

TEST_F(KVDesktopScreenshotTest, SavedSheet)
{
    world.setGatheringElevation();
    startSave(world.folder() / "home/Documents/report.zip");
    pictureOfSheet("Diagnostic File Saved", "saved-sheet");
}

TEST_F(KVDesktopScreenshotTest, IncompleteSavedSheet)
{
    std::string archive = KVArchiveWithSkipped(world.folder(), {
                                                                   {"/var/log/cups/error_log", "not permitted"},
                                                                   {"/var/log/cups/access_log", "not permitted"},
                                                                   {"/var/log/cups/page_log", "not permitted"},
                                                                   {"/etc/cups/classes.conf", "not permitted"},
                                                                   {"network report", "deadline"},
                                                               });
    world.setElevation("cp '" + archive + "' \"$3\"; exit 2");
    startSave(world.folder() / "home/Documents/report.zip");
    pictureOfSheet("Diagnostic File Saved", "incomplete-saved-sheet");
}

TEST_F(KVDesktopScreenshotTest, SavedSheetWithErrors)
{
    std::string archive = KVArchiveWithSkipped(world.folder(), {},
                                               {
                                                   {"error", "Printer \u201COffice\u201D is stopped"},
                                                   {"error", "Printer \u201CLabels\u201D does not accept jobs"},
                                                   {"error", "2 jobs have waited for more than an hour"},
                                                   {"error", "The firewall drops 631/tcp"},
                                                   {"error", "The CUPS scheduler is not running"},
                                                   {"error", "The DNS server 192.0.2.53 is unfit for wide-area discovery"},
                                                   {"warning", "CUPS debug logging is on"},
                                               });
    world.setElevation("cp '" + archive + "' \"$3\"");
    startSave(world.folder() / "home/Documents/report.zip");
    pictureOfSheet("Diagnostic File Saved", "saved-sheet-with-errors");
}

TEST_F(KVDesktopScreenshotTest, NoAgentFailureSheet)
{
    world.setElevation("echo 'Error creating textual authentication agent: no terminal' >&2; exit 127");
    startSave(world.folder() / "home/Documents/report.zip");
    pictureOfSheet("Error Saving Diagnostic Info", "no-agent-failure-sheet");
}

TEST_F(KVDesktopScreenshotTest, RevealFailureSheet)
{
    delegate->setRevealHandler(
        [](const std::string&) { return std::optional<std::string>("no file manager answered and xdg-open ended with status 4"); });
    world.setElevation("printf 'PK archive' > \"$3\"");
    startSave(world.folder() / "home/Documents/report.zip");
    QMessageBox* saved = waitForSheet();
    ASSERT_NE(saved, nullptr);
    KVButtonOf(saved, "Show in File Manager…")->click();
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->revealFailureSheet() != nullptr; }));
    pictureOfSheet("Could Not Show the Archive", "reveal-failure-sheet");
}

TEST_F(KVDesktopScreenshotTest, CloseQuestionDuringACollection)
{
    const std::string folder = world.folder().path();
    world.setElevation("trap 'exit 1' HUP\necho > '" + folder + "/started'\n"
                       "i=0; while [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n");
    startSave(world.folder() / "home/Documents/report.zip");
    ASSERT_TRUE(KVPumpUntil([&] { return ::access((folder + "/started").c_str(), F_OK) == 0; }, 30.0));
    delegate->window()->close();
    QMessageBox* question = nullptr;
    ASSERT_TRUE(KVPumpUntil([&] {
        question = delegate->closeQuestion();
        return question != nullptr && question->windowHandle() != nullptr && question->windowHandle()->isExposed();
    }));
    expectNothingClipped(question);
    EXPECT_TRUE(saveScreenshot(*settling, "close-question", {delegate->window(), delegate->progressPanel, question}));
    KVButtonOf(question, "Cancel Collection")->click();
    ASSERT_TRUE(KVPumpUntil([&] { return !delegate->window()->isVisible(); }, 60.0));
}

TEST_F(KVDesktopScreenshotTest, AuthorizationErrorSheet)
{
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    world.setElevationCommand({world.folder() / "no-such-elevation-tool"});
    delegate->kestrovaLoggingCheckbox->click();
    pictureOfSheet("Authorization Error", "authorization-error-sheet");
}

// Save reached with the keyboard, as a keyboard-only user sees it.
TEST_F(KVDesktopScreenshotTest, FocusedSaveButton)
{
    delegate->window()->activateWindow();
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->window()->isActiveWindow(); }));
    delegate->saveButton->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->saveButton->hasFocus(); }));
    EXPECT_TRUE(saveScreenshot(*settling, "focused-save", {delegate->window()}));
}

// The logging switch while its privileged run waits: the box off, the busy
// indicator beside it.
TEST_F(KVDesktopScreenshotTest, LoggingSwitchRunning)
{
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    const std::string gate = world.folder() / "gate";
    world.setElevation("i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
    delegate->kestrovaLoggingCheckbox->click();
    ASSERT_TRUE(delegate->isSwitchingDebugLogging());
    expectNothingClipped(delegate->window());
    EXPECT_TRUE(saveScreenshot(*settling, "logging-switch-running", {delegate->window()}));
    KVWriteFile(gate, "");
    ASSERT_TRUE(KVPumpUntil([&] { return !delegate->isSwitchingDebugLogging(); }, 60.0));
}

// The window at its smallest, with a status line of two lines: nothing cut.
TEST_F(KVDesktopScreenshotTest, SmallestWindow)
{
    QLabel* status = delegate->testPageStatusLabel;
    status->setText(QStringLiteral("The test page was printed on Front Desk Printer and the printer reported that "
                                   "it ended the job normally, with nothing left waiting in its queue."));
    status->show();
    delegate->window()->resize(1, 1);
    ASSERT_TRUE(settling->waitUntilSettled({delegate->window()}));
    expectNothingClipped(delegate->window());
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    EXPECT_TRUE(saveScreenshot(*settling, "smallest-window", {delegate->window()}));
}

}  // namespace
