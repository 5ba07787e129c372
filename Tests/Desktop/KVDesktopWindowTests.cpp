#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWTask.h"
#include "GWUserDefaults.h"
#include "KVDesktopMain.h"
#include "KVDesktopTestSupport.h"
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QClipboard>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono;

// What is in the world's temporary folder besides its marker and the runtime
// folder Qt makes there for itself when the session names none.
std::vector<std::string> stagedLeftovers(const KVDesktopWorld& world)
{
    std::vector<std::string> names = KVFileNamesIn(world.folder() / "tmp");
    std::erase_if(names, [](const std::string& name) { return name == ".keep" || name.starts_with("runtime-"); });
    return names;
}

class KVDesktopWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVDesktopApplication();
        GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
        // No CUPS answers here: the menu tests fill the menu themselves.
        _cups = std::make_unique<KVScopedEnvironment>("CUPS_SERVER", (world.folder() / "no-cups.sock").c_str());
        delegate = std::make_unique<Kestrova_Diagnostic_UtilityAppDelegate>();
        delegate->loadWindow();
        delegate->setToolPath(KESTROVA_EXECUTABLE);
        delegate->setClock([] { return sys_days{2024y / 1 / 3} + 4h + 5min + 6s; });
        delegate->setRevealHandler([this](const std::string& path) {
            revealed.push_back(path);
            return revealFailure;
        });
        delegate->applicationDidFinishLaunching();
        delegate->window()->show();
    }

    void TearDown() override
    {
        delegate.reset();
        QApplication::processEvents();
    }

    // Runs the save action with the file dialog answered by `answer`.
    void saveWith(const std::function<void(QFileDialog*)>& answer)
    {
        bool answered = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && !answered) {
                answered = true;
                answer(dialog);
            } else if (auto* replace = qobject_cast<QMessageBox*>(modal); replace && answered) {
                // "already exists. Do you want to replace it?"
                replaceQuestions.push_back(replace->text().toStdString());
                replace->button(QMessageBox::Yes)->click();
            }
        });
        poll.start(10);
        // A bounded stand-in for a user who never answers.
        QTimer::singleShot(20000, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                dialog->reject();
            }
        });
        delegate->saveLogsAs();
        poll.stop();
        ASSERT_TRUE(answered);
    }

    // Answers the file dialog the way a user would: the folder, then the name.
    static void choose(QFileDialog* dialog, const std::string& path)
    {
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(path));
        // Queued, so that a question the dialog asks on accepting is answered
        // by the poll like any other.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    }

    // Clicks the logging box and waits for its switch to end.
    static void clickAndWaitForSwitch(Kestrova_Diagnostic_UtilityAppDelegate& controller)
    {
        controller.kestrovaLoggingCheckbox->click();
        ASSERT_TRUE(KVPumpUntil([&] { return !controller.isSwitchingDebugLogging(); }, 60.0));
    }
    static void switchAndWait(Kestrova_Diagnostic_UtilityAppDelegate& controller, bool on)
    {
        controller.setDebugLoggingState(on);
        ASSERT_TRUE(KVPumpUntil([&] { return !controller.isSwitchingDebugLogging(); }, 60.0));
    }

    // Waits for the result dialog of a collection.
    QMessageBox* waitForResult()
    {
        QMessageBox* box = nullptr;
        KVPumpUntil([&] { return (box = KVVisibleMessageBox()) != nullptr; }, 180.0);
        return box;
    }

    KVDesktopWorld world;
    std::unique_ptr<KVScopedEnvironment> _cups;
    std::unique_ptr<Kestrova_Diagnostic_UtilityAppDelegate> delegate;
    std::vector<std::string> revealed;
    // The replace questions the last saves asked, in order.
    std::vector<std::string> replaceQuestions;
    // What the stand-in file manager answers: none when it showed the file.
    std::optional<std::string> revealFailure;
};

TEST(KVDesktopFileNames, ProposedNameAndDestination)
{
    EXPECT_EQ(Kestrova_Diagnostic_UtilityAppDelegate::proposedFileName(sys_days{2024y / 1 / 3} + 4h + 5min + 6s),
              "KestrovaLogs_20240103_040506Z.zip");
    EXPECT_EQ(Kestrova_Diagnostic_UtilityAppDelegate::proposedFileName(sys_days{1999y / 12 / 31} + 23h + 59min + 59s),
              "KestrovaLogs_19991231_235959Z.zip");
    struct Case {
        const char* chosen;
        const char* destination;
    } cases[] = {
        {"/home/a/report.txt", "/home/a/report.zip"},
        {"/home/a/report", "/home/a/report.zip"},
        {"/home/a/report.zip", "/home/a/report.zip"},
        {"/home/a/my.logs.tar", "/home/a/my.logs.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kestrova_Diagnostic_UtilityAppDelegate::destinationPathForChosenPath(c.chosen), c.destination)
            << c.chosen;
    }
}

TEST_F(KVDesktopWindowTest, CancelledSaveDialogChangesNothing)
{
    world.setGatheringElevation();
    std::string title;
    std::string proposed;
    saveWith([&](QFileDialog* dialog) {
        title = dialog->windowTitle().toStdString();
        proposed = dialog->selectedFiles().value(0).section('/', -1).toStdString();
        dialog->reject();
    });
    EXPECT_EQ(title, "Save As");
    EXPECT_EQ(proposed, "KestrovaLogs_20240103_040506Z.zip");
    QApplication::processEvents();
    EXPECT_FALSE(delegate->progressPanel->isVisible());
    EXPECT_EQ(KVVisibleMessageBox(), nullptr);
    EXPECT_FALSE(delegate->urlPath());
    EXPECT_TRUE(world.recordedArguments().empty()) << "no gathering may run";
}

TEST_F(KVDesktopWindowTest, ConfirmedSaveWithJobDataRunsTheGatheringAndSavesTheArchive)
{
    world.setGatheringElevation();
    delegate->includeJobDataCheckbox->setChecked(true);
    const std::string chosen = world.folder() / "home/Documents/report.txt";
    saveWith([&](QFileDialog* dialog) {
        choose(dialog, chosen);
    });
    EXPECT_TRUE(delegate->progressPanel->isVisible());
    EXPECT_EQ(delegate->progressPanel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(delegate->progressBar->maximum(), 0) << "the bar is indeterminate while collecting";
    // Read when the collection starts, not later.
    delegate->includeJobDataCheckbox->setChecked(false);

    QMessageBox* box = waitForResult();
    ASSERT_NE(box, nullptr);
    KVSheetText text = KVTextOf(box);
    EXPECT_EQ(text.title, "Diagnostic File Saved");
    const std::string destination = world.folder() / "home/Documents/report.zip";
    // The fixture system runs no scheduler: the real archive's manifest says
    // so, and the sheet passes its error on.
    EXPECT_TRUE(text.message.starts_with("Please send the resulting archive to customer support.\n\nIt is saved as:\n" +
                                         destination + "\n\nThese problems were found"))
        << text.message;
    EXPECT_NE(text.message.find("\n\u2022 The CUPS scheduler is not running\n"), std::string::npos) << text.message;
    std::sort(text.buttons.begin(), text.buttons.end());
    EXPECT_EQ(text.buttons, (std::vector<std::string>{"Close", "Show in File Manager…"}));
    EXPECT_EQ(box->defaultButton(), KVButtonOf(box, "Close"));
    EXPECT_FALSE(delegate->progressPanel->isVisible());

    EXPECT_EQ(delegate->urlPath(), destination);
    auto arguments = world.recordedArguments();
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], KESTROVA_EXECUTABLE);
    EXPECT_EQ(arguments[1], "--gatherLogsWithJobData");
    EXPECT_EQ(arguments[2].substr(arguments[2].rfind('/')), "/report.zip") << "the staging file is named report.zip";
    EXPECT_EQ(arguments[2].rfind(world.folder() / "tmp/", 0), 0u) << arguments[2];
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0) << "no archive at the chosen place";
    EXPECT_EQ(KVReadFile(destination).substr(0, 2), "PK");
    EXPECT_FALSE(::stat(arguments[2].c_str(), &info) == 0) << "the staging archive was moved, not copied";

    KVButtonOf(box, "Show in File Manager…")->click();
    KVPumpUntil([&] { return !revealed.empty(); }, 5.0);
    EXPECT_EQ(revealed, std::vector<std::string>{destination});
    EXPECT_EQ(delegate->revealFailureSheet(), nullptr);
}

// Close, Escape and the close box end the saved sheet without opening
// anything; a file manager that does not answer is said, with the path to copy.
TEST_F(KVDesktopWindowTest, SavedSheetClosesQuietlyAndTellsWhenNoFileManagerAnswers)
{
    world.setElevation("printf 'PK archive' > \"$3\"");
    const std::string destination = world.folder() / "home/Documents/report.zip";
    struct Case {
        const char* what;
        std::function<void(QMessageBox*)> end;
    } cases[] = {
        {"Close", [](QMessageBox* box) { KVButtonOf(box, "Close")->click(); }},
        {"Escape",
         [](QMessageBox* box) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(box, &escape);
         }},
        {"the close box", [](QMessageBox* box) { box->close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
        QMessageBox* box = waitForResult();
        ASSERT_NE(box, nullptr);
        ASSERT_EQ(KVTextOf(box).title, "Diagnostic File Saved");
        c.end(box);
        ASSERT_TRUE(KVPumpUntil([&] { return KVVisibleMessageBox() == nullptr; }));
        EXPECT_TRUE(revealed.empty());
    }

    revealFailure = "xdg-open ended with status 3";
    saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
    QMessageBox* box = waitForResult();
    ASSERT_NE(box, nullptr);
    KVButtonOf(box, "Show in File Manager…")->click();
    QMessageBox* failure = nullptr;
    ASSERT_TRUE(KVPumpUntil([&] { return (failure = delegate->revealFailureSheet()) && failure->isVisible(); }));
    KVSheetText text = KVTextOf(failure);
    EXPECT_EQ(text.title, "Could Not Show the Archive");
    EXPECT_EQ(text.message, "No file manager could show the archive (xdg-open ended with status 3). It is saved "
                            "as:\n" + destination);
    std::sort(text.buttons.begin(), text.buttons.end());
    EXPECT_EQ(text.buttons, (std::vector<std::string>{"Close", "Copy Path"}));
    QGuiApplication::clipboard()->clear();
    KVButtonOf(failure, "Copy Path")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), destination);
}

TEST_F(KVDesktopWindowTest, RefusedElevationShowsTheErrorAndKeepsTheOlderArchive)
{
    world.setElevation("exit 126");
    const std::string destination = world.folder() / "home/Documents/report.zip";
    KVWriteFile(destination, "an older archive");
    saveWith([&](QFileDialog* dialog) {
        choose(dialog, destination);
    });
    QMessageBox* box = waitForResult();
    ASSERT_NE(box, nullptr);
    KVSheetText text = KVTextOf(box);
    EXPECT_EQ(text.title, "Error Saving Diagnostic Info");
    EXPECT_EQ(text.message, "Nothing was saved because an error occurred.\n\n"
                            "The request for administrator rights was dismissed.");
    EXPECT_EQ(text.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(world.recordedArguments().at(1), "--gatherLogs");
    EXPECT_EQ(KVReadFile(destination), "an older archive");

    box->buttons().front()->click();
    QApplication::processEvents();
    EXPECT_TRUE(revealed.empty()) << "nothing was saved, so nothing is shown";
}

// Every failure keeps the design's sentence and says under it why: what the
// elevation tool said of its refusal, that it is missing, or the gathering's
// own line. After an earlier archive was saved, OK still opens nothing.
TEST_F(KVDesktopWindowTest, FailureSheetSaysWhyAndItsOkOpensNothing)
{
    const std::string destination = world.folder() / "home/Documents/report.zip";
    world.setElevation("printf 'PK archive' > \"$3\"");
    saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
    QMessageBox* saved = waitForResult();
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(KVTextOf(saved).title, "Diagnostic File Saved");
    KVButtonOf(saved, "Show in File Manager…")->click();
    ASSERT_EQ(revealed, std::vector<std::string>{destination});
    revealed.clear();

    struct Case {
        const char* what;
        std::string elevationBody;  // empty: the elevation command is missing
        const char* reason;
    } cases[] = {
        {"no elevation command", "", "The elevation command \u201C"},
        {"no polkit agent",
         "echo \"Error creating textual authentication agent: Error opening current controlling terminal for the "
         "process (\\`/dev/tty'): No such device or address\" >&2; exit 127",
         "No polkit authentication agent is running in this desktop session"},
        {"no polkit daemon",
         "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' "
         ">&2; exit 127",
         "The polkit daemon is not running"},
        {"authentication failed",
         "echo 'Error executing command as another user: Not authorized' >&2; echo >&2; echo 'This incident has been "
         "reported.' >&2; exit 127",
         "Administrator rights were not granted"},
        {"a password asked on the terminal", "printf 'Password: ' > /dev/tty; read -r p < /dev/tty; exec \"$@\"",
         "asked for a password on a terminal"},
        {"the gathering's own line",
         "echo 'kestrova-diag: no archive was written to /x/report.zip: zip is not installed' >&2; exit 1",
         "The collection said: no archive was written to /x/report.zip: zip is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.elevationBody.empty()) {
            world.setElevationCommand({world.folder() / "no-such-elevation-tool"});
        } else {
            world.setElevation(c.elevationBody);
        }
        saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
        QMessageBox* box = waitForResult();
        ASSERT_NE(box, nullptr);
        KVSheetText text = KVTextOf(box);
        EXPECT_EQ(text.title, "Error Saving Diagnostic Info");
        EXPECT_TRUE(text.message.starts_with("Nothing was saved because an error occurred.\n\n")) << text.message;
        EXPECT_NE(text.message.find(c.reason), std::string::npos) << text.message;
        EXPECT_EQ(text.buttons, std::vector<std::string>{"OK"});
        box->buttons().front()->click();
        QApplication::processEvents();
        EXPECT_TRUE(revealed.empty()) << "OK of a failure opened the file manager";
        EXPECT_EQ(KVReadFile(destination), "PK archive");
    }

    // Nor does the logging switch's sheet, with that archive saved.
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    world.setElevationCommand({world.folder() / "no-such-elevation-tool"});
    switchAndWait(*delegate, true);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(KVPumpUntil([&] { return (box = KVVisibleMessageBox()) != nullptr; }));
    EXPECT_EQ(KVTextOf(box).title, "Authorization Error");
    box->buttons().front()->click();
    QApplication::processEvents();
    EXPECT_TRUE(revealed.empty()) << "OK of the authorization error opened the file manager";
}

// The staging folder on a memory file system, the destination on disk: no
// single rename can move the archive. Whether it is saved or not, nothing of
// it stays behind in either place.
TEST_F(KVDesktopWindowTest, ArchiveFromAnotherFileSystemReplacesTheOlderOneWholeOrLeavesNothing)
{
    struct stat shm {};
    struct stat home {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(world.folder().path().c_str(), &home) != 0 ||
        shm.st_dev == home.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    KVTemporaryFolder staging("kvdesktop-", "/dev/shm");
    KVScopedEnvironment tmp("TMPDIR", staging.path().c_str());
    // The stand-in writes the archive at the staging path it was given.
    world.setElevation("printf 'PK new archive' > \"$3\"");
    const std::string documents = world.folder() / "home/Documents";
    KVWriteFile(documents + "/report.zip", "an older archive");
    // A folder where the second archive is to go: nothing is collected for
    // it, and nothing of an earlier attempt may stay beside it.
    std::filesystem::create_directories(documents + "/taken.zip/inside");

    struct Case {
        const char* chosen;
        const char* title;
    } cases[] = {
        {"report.zip", "Diagnostic File Saved"},
        // Typed without an extension, the dialog itself would open the folder.
        {"taken.txt", "Error Saving Diagnostic Info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        saveWith([&](QFileDialog* dialog) { choose(dialog, documents + "/" + c.chosen); });
        QMessageBox* box = waitForResult();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(KVTextOf(box).title, c.title);
        box->done(0);
        QApplication::processEvents();
        EXPECT_EQ(KVFileNamesIn(documents), (std::vector<std::string>{".keep", "report.zip", "taken.zip"}))
            << "no partial copy is left beside the archive";
        EXPECT_EQ(KVFileNamesIn(staging.path()), std::vector<std::string>{}) << "the staged archive is left behind";
    }
    EXPECT_EQ(KVReadFile(documents + "/report.zip"), "PK new archive");
    EXPECT_EQ(KVFileNamesIn(documents + "/taken.zip"), std::vector<std::string>{"inside"});
}

TEST_F(KVDesktopWindowTest, GatheringThatWritesNoArchiveIsAFailure)
{
    // The tool runs and ends well but leaves no file: the failure dialog.
    world.setElevation("exit 0");
    saveWith([&](QFileDialog* dialog) {
        dialog->selectFile(QString::fromStdString(world.folder() / "home/Documents/x.zip"));
        static_cast<QDialog*>(dialog)->accept();
    });
    QMessageBox* box = waitForResult();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(KVTextOf(box).title, "Error Saving Diagnostic Info");
}

// A stand-in for the elevated gathering that has begun: it writes a partial
// archive at the staging path, says so, and then runs until it is hung up,
// when it notes the signal and exits 1 the way the gathering does, leaving
// its file for the window to remove.
std::string slowGathering(KVDesktopWorld& world)
{
    const std::string folder = world.folder().path();
    return "trap 'echo hup > \"" + folder + "/hung-up\"; exit 1' HUP\n"
           "printf 'PK partial' > \"$3\"\n"
           "echo > '" + folder + "/started'\n"
           "i=0; while [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
           "exit 0\n";
}

TEST_F(KVDesktopWindowTest, CancelStopsTheGatheringAndLeavesNothingBehind)
{
    world.setElevation(slowGathering(world));
    const std::string documents = world.folder() / "home/Documents";
    saveWith([&](QFileDialog* dialog) { choose(dialog, documents + "/report.zip"); });
    ASSERT_TRUE(KVPumpUntil([&] { return ::access((world.folder() / "started").c_str(), F_OK) == 0; }, 30.0));
    EXPECT_TRUE(delegate->isCollecting());
    EXPECT_FALSE(delegate->saveButton->isEnabled()) << "Save stays off while a collection runs";

    // A second save while this one runs starts nothing: no dialog, no run.
    bool dialogShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            dialogShown = true;
            dialog->reject();
        }
    });
    watch.start(10);
    delegate->saveLogsAs();
    QApplication::processEvents();
    watch.stop();
    EXPECT_FALSE(dialogShown);

    // Neither Escape nor a close request takes the panel away.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(delegate->progressPanel, &escape);
    delegate->progressPanel->close();
    QApplication::processEvents();
    EXPECT_TRUE(delegate->progressPanel->isVisible());
    EXPECT_TRUE(delegate->isCollecting());

    bool ended = false;
    QObject::connect(delegate.get(), &Kestrova_Diagnostic_UtilityAppDelegate::collectionEnded, [&] { ended = true; });
    ASSERT_TRUE(delegate->progressCancelButton->isEnabled());
    delegate->progressCancelButton->click();
    ASSERT_TRUE(KVPumpUntil([&] { return ended; }, 60.0));
    EXPECT_EQ(KVReadFile(world.folder() / "hung-up"), "hup\n") << "the gathering was not told to stop";
    EXPECT_FALSE(delegate->progressPanel->isVisible());
    EXPECT_EQ(KVVisibleMessageBox(), nullptr) << "a cancelled collection shows no result";
    EXPECT_TRUE(delegate->saveButton->isEnabled());
    EXPECT_FALSE(delegate->isCollecting());
    EXPECT_EQ(stagedLeftovers(world), std::vector<std::string>{})
        << "the staging folder was left behind";
    EXPECT_EQ(KVFileNamesIn(documents), std::vector<std::string>{".keep"});
    EXPECT_TRUE(revealed.empty());
}

// Closing the window while the gathering runs asks first; keeping on changes
// nothing, cancelling stops the gathering, removes what it staged and only
// then lets the window close.
TEST_F(KVDesktopWindowTest, ClosingDuringACollectionAsksAndClosesOnlyOnceNothingIsLeft)
{
    world.setElevation(slowGathering(world));
    const std::string documents = world.folder() / "home/Documents";
    saveWith([&](QFileDialog* dialog) { choose(dialog, documents + "/report.zip"); });
    ASSERT_TRUE(KVPumpUntil([&] { return ::access((world.folder() / "started").c_str(), F_OK) == 0; }, 30.0));

    struct Answer {
        const char* button;
        bool windowStays;
    } answers[] = {{"Keep Collecting", true}, {"Cancel Collection", false}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.button);
        EXPECT_FALSE(delegate->window()->close()) << "the window closed at once";
        QMessageBox* question = nullptr;
        ASSERT_TRUE(KVPumpUntil([&] { return (question = delegate->closeQuestion()) && question->isVisible(); }));
        KVSheetText text = KVTextOf(question);
        EXPECT_EQ(text.title, "Cancel the Collection?");
        std::sort(text.buttons.begin(), text.buttons.end());
        EXPECT_EQ(text.buttons, (std::vector<std::string>{"Cancel Collection", "Keep Collecting"}));
        EXPECT_EQ(question->defaultButton()->text().toStdString(), "Keep Collecting");
        for (QAbstractButton* button : question->buttons()) {
            if (button->text().toStdString() == answer.button) {
                button->click();
            }
        }
        if (answer.windowStays) {
            QApplication::processEvents();
            EXPECT_TRUE(delegate->window()->isVisible());
            EXPECT_TRUE(delegate->isCollecting());
            EXPECT_FALSE(::access((world.folder() / "hung-up").c_str(), F_OK) == 0);
        } else {
            ASSERT_TRUE(KVPumpUntil([&] { return !delegate->window()->isVisible(); }, 60.0));
            EXPECT_FALSE(delegate->isCollecting());
            EXPECT_EQ(KVReadFile(world.folder() / "hung-up"), "hup\n");
        }
    }
    EXPECT_EQ(stagedLeftovers(world), std::vector<std::string>{})
        << "the staging folder was left behind";
    EXPECT_EQ(KVFileNamesIn(documents), std::vector<std::string>{".keep"});
}

// The window's controller going away with the gathering still running (the
// application quits) hangs it up and removes the staging folder too.
TEST_F(KVDesktopWindowTest, EndingTheControllerDuringACollectionLeavesNothingBehind)
{
    world.setElevation(slowGathering(world));
    saveWith([&](QFileDialog* dialog) { choose(dialog, world.folder() / "home/Documents/report.zip"); });
    ASSERT_TRUE(KVPumpUntil([&] { return ::access((world.folder() / "started").c_str(), F_OK) == 0; }, 30.0));
    delegate.reset();
    EXPECT_EQ(KVReadFile(world.folder() / "hung-up"), "hup\n");
    EXPECT_EQ(stagedLeftovers(world), std::vector<std::string>{});
}

// A read-only file system on a test folder: the one place even root may not
// write. Made in a mount namespace of this test process's own; none where
// that cannot be had.
class KVReadOnlyFolder {
public:
    explicit KVReadOnlyFolder(const std::string& path) : _path(path)
    {
        std::filesystem::create_directories(path);
        static bool ownNamespace = ::unshare(CLONE_NEWNS) == 0 &&
                                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        _mounted = ownNamespace && ::mount("kvreadonly", path.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    }
    ~KVReadOnlyFolder()
    {
        if (_mounted) {
            ::umount(_path.c_str());
        }
    }
    bool mounted() const { return _mounted; }

private:
    std::string _path;
    bool _mounted = false;
};

// A place the archive cannot go is told before anything is collected: no
// elevation is asked for, and the failure comes at once.
TEST_F(KVDesktopWindowTest, DestinationIsCheckedBeforeCollecting)
{
    world.setGatheringElevation();
    const std::string documents = world.folder() / "home/Documents";
    std::filesystem::create_directories(documents + "/taken.zip");
    KVReadOnlyFolder readOnly(world.folder() / "home/readonly");
    struct Case {
        const char* what;
        std::string destination;
        const char* says;
    } cases[] = {
        {"a folder in the way", documents + "/taken.zip", "A folder named"},
        {"a missing folder", documents + "/gone/report.zip", "cannot be reached"},
        {"a file where the folder should be", documents + "/.keep/report.zip", "is not a folder"},
        {"a read-only folder", world.folder() / "home/readonly/report.zip", "You may not write to the folder"},
    };
    for (const auto& c : cases) {
        if (std::string(c.what) == "a read-only folder" && !readOnly.mounted()) {
            continue;
        }
        auto problem = Kestrova_Diagnostic_UtilityAppDelegate::destinationProblem(c.destination);
        ASSERT_TRUE(problem) << c.what;
        EXPECT_NE(problem->find(c.says), std::string::npos) << c.what << ": " << *problem;
    }
    EXPECT_FALSE(Kestrova_Diagnostic_UtilityAppDelegate::destinationProblem(documents + "/report.zip"));
    if (!readOnly.mounted()) {
        GTEST_SKIP() << "no read-only file system could be made here";
    }
    saveWith([&](QFileDialog* dialog) { choose(dialog, world.folder() / "home/readonly/report.zip"); });
    QMessageBox* box = KVVisibleMessageBox();
    ASSERT_NE(box, nullptr) << "the failure is shown at once";
    EXPECT_EQ(KVTextOf(box).title, "Error Saving Diagnostic Info");
    EXPECT_NE(KVTextOf(box).message.find("\n\nYou may not write to the folder"), std::string::npos)
        << KVTextOf(box).message;
    EXPECT_TRUE(world.recordedArguments().empty()) << "nothing may be collected for a place it cannot go";
    EXPECT_FALSE(delegate->isCollecting());
    EXPECT_TRUE(delegate->saveButton->isEnabled());
    box->buttons().front()->click();
}

// However the gathering fails, nothing it left stays: not in the temporary
// folder, not at the destination, where the older archive stays as it was.
TEST_F(KVDesktopWindowTest, FailedGatheringLeavesNoArchiveBehind)
{
    const std::string destination = world.folder() / "home/Documents/report.zip";
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"exit 1 after writing a file", "printf 'PK half' > \"$3\"; echo 'kestrova-diag: no archive' >&2; exit 1"},
        {"killed after writing a file", "printf 'PK half' > \"$3\"; kill -KILL $$"},
        {"exit 0 without a file", "exit 0"},
        {"refused after a file appeared", "printf 'PK half' > \"$3\"; exit 126"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVWriteFile(destination, "an older archive");
        world.setElevation(c.body);
        saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
        QMessageBox* box = waitForResult();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(KVTextOf(box).title, "Error Saving Diagnostic Info");
        box->buttons().front()->click();
        QApplication::processEvents();
        EXPECT_EQ(KVReadFile(destination), "an older archive");
        EXPECT_EQ(stagedLeftovers(world), std::vector<std::string>{});
    }
}

// An archive that came back incomplete (status 2) is saved, and its sheet
// says what it lacks, grouped by the manifest's reasons; sources left out by
// rule (not there, job data off) are not counted as lacking.
TEST_F(KVDesktopWindowTest, IncompleteArchiveIsSavedWithWhatItLacks)
{
    std::string archive = KVArchiveWithSkipped(world.folder(), {
                                                                   {"/var/log/cups/error_log", "not permitted"},
                                                                   {"/var/log/cups/access_log", "not permitted"},
                                                                   {"/etc/cups/ppd", "missing"},
                                                                   {"/var/log/cups/page_log", "not permitted"},
                                                                   {"network report", "deadline"},
                                                                   {"/var/spool/cups/d00001-001", "job data off"},
                                                                   {"/etc/cups/classes.conf", "not permitted"},
                                                               });
    world.setElevation("cp '" + archive + "' \"$3\"; echo 'kestrova-diag: lacks something' >&2; exit 2");
    const std::string destination = world.folder() / "home/Documents/report.zip";
    saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
    QMessageBox* box = waitForResult();
    ASSERT_NE(box, nullptr);
    KVSheetText text = KVTextOf(box);
    EXPECT_EQ(text.title, "Diagnostic File Saved");
    EXPECT_TRUE(text.message.starts_with("Please send the resulting archive to customer support.")) << text.message;
    EXPECT_NE(text.message.find("The archive is incomplete. These could not be collected:\n"
                                "\u2022 not permitted (4): /var/log/cups/error_log, /var/log/cups/access_log, "
                                "/var/log/cups/page_log, \u2026\n"
                                "\u2022 deadline (1): network report\n"),
              std::string::npos)
        << text.message;
    EXPECT_EQ(text.message.find("missing"), std::string::npos) << text.message;
    EXPECT_EQ(text.message.find("job data off"), std::string::npos) << text.message;
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(KVReadFile(destination), KVReadFile(archive)) << "the incomplete archive is saved all the same";
    EXPECT_EQ(stagedLeftovers(world), std::vector<std::string>{});
    box->done(0);

    // One whose manifest cannot be read is still saved, and says so.
    world.setElevation("printf 'PK not a zip' > \"$3\"; exit 2");
    saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
    box = waitForResult();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(KVTextOf(box).title, "Diagnostic File Saved");
    EXPECT_NE(KVTextOf(box).message.find("What is missing could not be read from the archive"), std::string::npos)
        << KVTextOf(box).message;
    box->done(0);
}

// A saved archive's sheet names its error findings, the first five and then
// how many more, so that a customer who can fix a stopped queue sees it
// before sending the archive; warnings and notes are left to Findings.txt.
TEST_F(KVDesktopWindowTest, SavedSheetListsTheArchivesErrors)
{
    const std::string destination = world.folder() / "home/Documents/report.zip";
    struct Case {
        size_t errors;
        std::vector<std::string> shown;
        const char* more;
    } cases[] = {
        {0, {}, nullptr},
        {2, {"error 1", "error 2"}, nullptr},
        {7, {"error 1", "error 2", "error 3", "error 4", "error 5"}, "and 2 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errors);
        std::vector<std::pair<std::string, std::string>> findings;
        for (size_t i = 1; i <= c.errors; ++i) {
            findings.emplace_back("error", "error " + std::to_string(i));
        }
        findings.emplace_back("warning", "a warning");
        findings.emplace_back("note", "a note");
        std::string archive = KVArchiveWithSkipped(world.folder(), {}, findings);
        world.setElevation("cp '" + archive + "' \"$3\"");
        saveWith([&](QFileDialog* dialog) { choose(dialog, destination); });
        QMessageBox* box = waitForResult();
        ASSERT_NE(box, nullptr);
        KVSheetText text = KVTextOf(box);
        EXPECT_EQ(text.title, "Diagnostic File Saved");
        const std::string heading = "These problems were found, which you may be able to fix yourself:\n";
        if (c.shown.empty()) {
            EXPECT_EQ(text.message.find(heading), std::string::npos) << text.message;
            EXPECT_EQ(box->icon(), QMessageBox::Information);
        } else {
            std::string lines;
            for (const auto& title : c.shown) {
                lines += (lines.empty() ? "" : "\n") + std::string("\u2022 ") + title;
            }
            if (c.more != nullptr) {
                lines += std::string("\n") + c.more;
            }
            EXPECT_NE(text.message.find(heading + lines + "\n\n"), std::string::npos) << text.message;
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
        }
        EXPECT_EQ(text.message.find("error 6"), std::string::npos) << text.message;
        EXPECT_EQ(text.message.find("a warning"), std::string::npos) << text.message;
        EXPECT_EQ(text.message.find("a note"), std::string::npos) << text.message;
        EXPECT_EQ(text.message.find("incomplete"), std::string::npos) << text.message;
        EXPECT_EQ(KVReadFile(destination), KVReadFile(archive));
        box->done(0);
        QApplication::processEvents();
    }
}

// The file that a save replaces is the one asked about, whatever was typed:
// a name without an extension gets ".zip" before the dialog's own question,
// another extension is asked about as the ".zip" it becomes. A new name asks
// nothing.
TEST_F(KVDesktopWindowTest, ReplacingAnArchiveIsAskedAboutUnderItsFinalName)
{
    world.setElevation("printf 'PK new' > \"$3\"");
    const std::string documents = world.folder() / "home/Documents";
    struct Case {
        const char* typed;
        bool asked;
    } cases[] = {{"report", true}, {"report.txt", true}, {"report.zip", true}, {"fresh", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        KVWriteFile(documents + "/report.zip", "an older archive");
        replaceQuestions.clear();
        saveWith([&](QFileDialog* dialog) { choose(dialog, documents + "/" + c.typed); });
        QMessageBox* box = waitForResult();
        ASSERT_NE(box, nullptr);
        box->done(0);
        if (c.asked) {
            ASSERT_EQ(replaceQuestions.size(), 1u);
            EXPECT_NE(replaceQuestions[0].find("report.zip already exists"), std::string::npos) << replaceQuestions[0];
            EXPECT_EQ(KVReadFile(documents + "/report.zip"), "PK new");
        } else {
            EXPECT_TRUE(replaceQuestions.empty());
            EXPECT_EQ(KVReadFile(documents + "/fresh.zip"), "PK new");
        }
    }
}

// The dialog opens where the last archive went, also in a later run.
TEST_F(KVDesktopWindowTest, SaveDialogRemembersTheLastFolder)
{
    world.setElevation("printf 'PK new' > \"$3\"");
    const std::string elsewhere = world.folder() / "home/elsewhere";
    KVWriteFile(elsewhere + "/.keep", "");
    std::string opened;
    saveWith([&](QFileDialog* dialog) {
        opened = dialog->directory().absolutePath().toStdString();
        choose(dialog, elsewhere + "/report.zip");
    });
    EXPECT_EQ(opened, world.folder() / "home/Documents") << "the first save opens in Documents";
    QMessageBox* box = waitForResult();
    ASSERT_NE(box, nullptr);
    box->done(0);
    QApplication::processEvents();

    delegate = std::make_unique<Kestrova_Diagnostic_UtilityAppDelegate>();
    delegate->loadWindow();
    delegate->setToolPath(KESTROVA_EXECUTABLE);
    delegate->applicationDidFinishLaunching();
    saveWith([&](QFileDialog* dialog) {
        opened = dialog->directory().absolutePath().toStdString();
        dialog->reject();
    });
    EXPECT_EQ(opened, elsewhere);
}

TEST_F(KVDesktopWindowTest, TestPageButtonsFollowTheSelectedPrinter)
{
    struct Case {
        const char* what;
        std::optional<int64_t> published;
        std::optional<bool> isVirtual;
        bool direct;
        bool throughKestrova;
    } cases[] = {
        {"shared real printer", 1, false, true, true},
        {"shared printer, IsVirtual absent", 1, std::nullopt, true, true},
        {"shared virtual printer", 1, true, false, true},
        {"unshared printer", 0, false, false, false},
        {"Published absent", std::nullopt, false, false, false},
        {"unshared virtual printer", 0, true, false, false},
    };
    QComboBox* menu = delegate->printerMenuButton;
    for (const auto& c : cases) {
        GWPlist item = GWPlist::dictionary();
        item.setObject("Name", GWPlist::string("Queue"));
        if (c.published) {
            item.setObject("Published", GWPlist::integer(*c.published));
        }
        if (c.isVirtual) {
            item.setObject("IsVirtual", GWPlist::boolean(*c.isVirtual));
        }
        menu->clear();
        menu->addItem("Placeholder");
        menu->addItem("Queue", QVariant::fromValue(item));
        // Applied whenever the selection changes.
        menu->setCurrentIndex(1);
        EXPECT_EQ(delegate->sendTestPageDirectButton->isEnabled(), c.direct) << c.what;
        EXPECT_EQ(delegate->sendTestPageThroughKestrovaButton->isEnabled(), c.throughKestrova) << c.what;
        menu->setCurrentIndex(0);
        EXPECT_FALSE(delegate->sendTestPageDirectButton->isEnabled()) << "no represented object";
        EXPECT_FALSE(delegate->sendTestPageThroughKestrovaButton->isEnabled()) << "no represented object";
    }
}

TEST_F(KVDesktopWindowTest, ThroughKestrovaBuildsItsRequest)
{
    GWPlist item = GWPlist::dictionary();
    item.setObject("Name", GWPlist::string("Office"));
    item.setObject("Published", GWPlist::integer(1));
    item.setObject("IsVirtual", GWPlist::boolean(true));
    delegate->printerMenuButton->clear();
    delegate->printerMenuButton->addItem("Office", QVariant::fromValue(item));
    delegate->sendTestPageThroughKestrovaButton->click();
    ASSERT_TRUE(delegate->lastTestPageRequest());
    const GWPlist& request = *delegate->lastTestPageRequest();
    ASSERT_NE(request.objectForKey("printer"), nullptr);
    EXPECT_EQ(*request.objectForKey("printer"), item);
    ASSERT_NE(request.objectForKey("filePath"), nullptr);
    std::string page = request.objectForKey("filePath")->stringValue().value_or("");
    EXPECT_EQ(KVReadFile(page).substr(0, 5), "%PDF-") << page;
}

TEST_F(KVDesktopWindowTest, DebugLoggingStateFromPreferencesAndCupsConfiguration)
{
    struct Case {
        const char* what;
        std::optional<const char*> cupsdConf;
        std::optional<int64_t> level;
        bool on;
    } cases[] = {
        {"level 3, CUPS debug", "LogLevel debug\n", 3, true},
        {"level 3, CUPS warn", "LogLevel warn\n", 3, false},
        {"level 0, CUPS debug", "LogLevel debug\n", 0, false},
        {"level absent, CUPS debug", "LogLevel debug\n", std::nullopt, false},
        {"first log-level line decides", "LogLevel warn\nLogLevel debug\n", 4, false},
        {"capitals, blanks, debug2", "# LogLevel warn\n  \tLOGLEVEL Debug2  \r\n", 4, true},
        {"commented out only", "#LogLevel debug\nMaxLogSize 0\n", 4, false},
        {"no log-level line", "Listen localhost:631\n", 4, false},
        {"no cupsd.conf", std::nullopt, 4, false},
        {"not UTF-8", "LogLevel debug \xff\n", 4, false},
    };
    for (const auto& c : cases) {
        ::unlink(world.cupsdConf().c_str());
        if (c.cupsdConf) {
            KVWriteFile(world.cupsdConf(), *c.cupsdConf);
        }
        auto diags = GWUserDefaults::initWithDomain(std::string("com.holvek.kestrova.diags"));
        diags->setValue(c.level ? GWPlist::integer(*c.level) : GWPlist(), "GWLogLevel");
        diags->synchronize();
        EXPECT_EQ(delegate->debugLoggingState(), c.on) << c.what;
    }
}

// Waits (bounded) for one 4-byte token on a registration's descriptor.
std::optional<int> tokenFrom(int fd, int milliseconds)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) != 1) {
        return std::nullopt;
    }
    uint32_t raw = 0;
    if (::read(fd, &raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
        return std::nullopt;
    }
    return static_cast<int>(ntohl(raw));
}

TEST_F(KVDesktopWindowTest, SwitchingOnWritesEveryDomainAndTellsOtherProcesses)
{
    // Another process of this user waits for the notification.
    GWTask listener(KV_NOTIFY_LISTENER, {"com.brimsoltek.kestrova.debugLogOn", "20"});
    listener.setStandardOutput(GWTask::Output::Pipe);
    listener.launch();
    std::string said;
    char c = 0;
    while (said != "ready\n" && ::read(listener.standardOutputDescriptor(), &c, 1) == 1) {
        said.push_back(c);
    }
    ASSERT_EQ(said, "ready\n");

    // The stand-in switches the configuration the window reads.
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    world.setElevation("case \"$2\" in --logEnable) l=debug;; *) l=warn;; esac; echo \"LogLevel $l\" > '" +
                       world.cupsdConf() + "'");
    clickAndWaitForSwitch(*delegate);

    EXPECT_EQ(listener.readDataToEndOfFile(), "received\n");
    EXPECT_EQ(listener.waitUntilExit(), 0) << "the other process did not receive com.brimsoltek.kestrova.debugLogOn";

    for (const auto& domain : Kestrova_Diagnostic_UtilityAppDelegate::debugLoggingDomains()) {
        auto file = GWPlist::fromFile(GWUserDefaults::preferenceFilePath(domain));
        ASSERT_TRUE(file) << domain;
        ASSERT_NE(file->objectForKey("GWLogLevel"), nullptr) << domain;
        EXPECT_EQ(file->objectForKey("GWLogLevel")->integerValue(), 4) << domain;
    }
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logEnable"}));
    EXPECT_EQ(delegate->kestrovaLoggingCheckbox->checkState(), Qt::Checked);

    clickAndWaitForSwitch(*delegate);
    for (const auto& domain : Kestrova_Diagnostic_UtilityAppDelegate::debugLoggingDomains()) {
        auto file = GWPlist::fromFile(GWUserDefaults::preferenceFilePath(domain));
        ASSERT_TRUE(file) << domain;
        EXPECT_EQ(file->objectForKey("GWLogLevel")->integerValue(), 0) << domain;
    }
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logDisable"}));
    EXPECT_EQ(delegate->kestrovaLoggingCheckbox->checkState(), Qt::Unchecked);
}

TEST_F(KVDesktopWindowTest, SwitchThatDoesNotTakeShowsWhatIsTrue)
{
    // The privileged side ran, but CUPS kept its level: the box follows the
    // configuration, not the click.
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    world.setElevation("exit 1");
    clickAndWaitForSwitch(*delegate);
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logEnable"}));
    EXPECT_EQ(delegate->kestrovaLoggingCheckbox->checkState(), Qt::PartiallyChecked)
        << "Kestrova logs at the debug level, CUPS does not";
    EXPECT_EQ(KVVisibleMessageBox(), nullptr);
}

// The privileged switch runs while the window serves its events: the box is
// off and the busy indicator shows, a click on the box meanwhile (mouse,
// keyboard, or a second call) is dropped instead of applied once the switch
// ends, and the box then shows the state read back. Ending the controller
// during a switch hangs it up instead of waiting for it.
TEST_F(KVDesktopWindowTest, LoggingSwitchKeepsTheWindowServingAndDropsClicksMadeMeanwhile)
{
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    const std::string gate = world.folder() / "gate";
    const std::string calls = world.folder() / "calls";
    // It records its mode, waits for the gate (at most 30 s, then goes on
    // anyway), then switches the configuration the window reads.
    world.setElevationCommand({world.folder().writeScript(
        "slow-switch", "printf '%s\\n' \"$2\" >> '" + calls + "'\n" +
                           "i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n" +
                           "case \"$2\" in --logEnable) l=debug;; *) l=warn;; esac\n" +
                           "echo \"LogLevel $l\" > '" + world.cupsdConf() + "'\n")});
    QCheckBox* box = delegate->kestrovaLoggingCheckbox;
    ASSERT_EQ(box->checkState(), Qt::Unchecked);
    box->click();
    // The click has returned while the switch waits for the gate.
    ASSERT_TRUE(delegate->isSwitchingDebugLogging());
    EXPECT_FALSE(box->isEnabled());
    ASSERT_NE(delegate->loggingBusyIndicator, nullptr);
    EXPECT_TRUE(delegate->loggingBusyIndicator->isVisible());
    // No collection starts while the scheduler is being restarted.
    EXPECT_FALSE(delegate->saveButton->isEnabled());
    EXPECT_TRUE(KVPumpUntil([&] { return KVReadFile(calls) == "--logEnable\n"; }));

    // The user clicks again meanwhile, with the mouse and with the keyboard.
    const QPoint centre(8, box->height() / 2);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent mouse(type, centre, box->mapToGlobal(centre), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(box, &mouse);
    }
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(box, &space);
    }
    box->click();
    delegate->setDebugLoggingState(false);
    QApplication::processEvents();
    EXPECT_TRUE(delegate->isSwitchingDebugLogging());

    KVWriteFile(gate, "");
    ASSERT_TRUE(KVPumpUntil([&] { return !delegate->isSwitchingDebugLogging(); }, 60.0));
    // Whatever was queued behind the switch would run now.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(KVReadFile(calls), "--logEnable\n") << "a click made during the switch was applied afterwards";
    EXPECT_EQ(box->checkState(), Qt::Checked);
    EXPECT_TRUE(box->isEnabled());
    EXPECT_TRUE(delegate->saveButton->isEnabled());
    EXPECT_FALSE(delegate->loggingBusyIndicator->isVisible());
    auto diags = GWUserDefaults::initWithDomain(std::string("com.holvek.kestrova.diags"));
    diags->synchronize();
    EXPECT_EQ(diags->integerForKey("GWLogLevel"), 4) << "the dropped switch off still wrote its level";
    EXPECT_EQ(KVVisibleMessageBox(), nullptr);

    // A switch the controller's end finds running is hung up: it never gets
    // to switch the configuration, though its gate never opens.
    ::unlink(gate.c_str());
    ::unlink(calls.c_str());
    box->click();
    ASSERT_TRUE(delegate->isSwitchingDebugLogging());
    ASSERT_TRUE(KVPumpUntil([&] { return KVReadFile(calls) == "--logDisable\n"; }));
    delegate.reset();
    EXPECT_EQ(KVReadFile(world.cupsdConf()), "LogLevel debug\n");
}

// A cupsd.conf the window may not read, as cupsd leaves it (0640 root:lp); a
// test run as root reads any file, so there a folder stands in its way.
void makeUnreadable(const std::string& path)
{
    ::unlink(path.c_str());
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
        KVWriteFile(path, "LogLevel debug\n");
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
}

TEST_F(KVDesktopWindowTest, UnreadableCupsConfigurationIsAskedOfThePrivilegedSide)
{
    makeUnreadable(world.cupsdConf());
    auto diags = GWUserDefaults::initWithDomain(std::string("com.holvek.kestrova.diags"));
    diags->setValue(GWPlist::integer(4), "GWLogLevel");
    diags->synchronize();
    // The privileged side keeps CUPS's level in a file of its own ("on" or
    // "off"; without it, it cannot tell), and a switch fails while "broken"
    // exists. It appends every mode it is run with to "calls".
    const std::string state = world.folder() / "cups-state";
    const std::string broken = world.folder() / "broken";
    const std::string calls = world.folder() / "calls";
    world.setElevationCommand({world.folder().writeScript(
        "privileged-side", "printf '%s\\n' \"$2\" >> '" + calls + "'\n" +
                               "case \"$2\" in\n"
                               "--logStatus) exec cat '" + state + "' ;;\n"
                               "--logEnable) [ -e '" + broken + "' ] && exit 1; echo on > '" + state + "' ;;\n"
                               "--logDisable) [ -e '" + broken + "' ] && exit 1; echo off > '" + state + "' ;;\n"
                               "esac\n")});
    auto takeCalls = [&] {
        std::vector<std::string> modes;
        std::istringstream lines(KVReadFile(calls));
        for (std::string line; std::getline(lines, line);) {
            modes.push_back(line);
        }
        ::unlink(calls.c_str());
        return modes;
    };

    struct StartCase {
        const char* what;
        const char* cups;  // nullptr: the privileged side cannot tell
        Qt::CheckState shown;
    } startCases[] = {
        {"CUPS on", "on\n", Qt::Checked},
        {"CUPS off", "off\n", Qt::Unchecked},
        {"CUPS unknown", nullptr, Qt::PartiallyChecked},
    };
    for (const auto& c : startCases) {
        ::unlink(state.c_str());
        if (c.cups) {
            KVWriteFile(state, c.cups);
        }
        Kestrova_Diagnostic_UtilityAppDelegate other;
        other.loadWindow();
        other.setToolPath(KESTROVA_EXECUTABLE);
        other.applicationDidFinishLaunching();
        EXPECT_EQ(other.kestrovaLoggingCheckbox->checkState(), c.shown) << c.what;
        EXPECT_EQ(takeCalls(), std::vector<std::string>{"--logStatus"}) << c.what;
    }

    KVWriteFile(state, "on\n");
    Kestrova_Diagnostic_UtilityAppDelegate other;
    other.loadWindow();
    other.setToolPath(KESTROVA_EXECUTABLE);
    other.applicationDidFinishLaunching();
    takeCalls();
    QCheckBox* box = other.kestrovaLoggingCheckbox;
    ASSERT_EQ(box->checkState(), Qt::Checked);
    struct Click {
        const char* what;
        bool breakSwitch;
        bool forgetState;
        Qt::CheckState shown;
        std::vector<std::string> calls;
    } clicks[] = {
        // A switch that exits 0 took; nothing more is asked.
        {"unticking switches CUPS off", false, false, Qt::Unchecked, {"--logDisable"}},
        {"ticking switches it on", false, false, Qt::Checked, {"--logEnable"}},
        {"a failed switch is read back", true, false, Qt::PartiallyChecked, {"--logDisable", "--logStatus"}},
        {"from the mixed state a click switches on", false, false, Qt::Checked, {"--logEnable"}},
        {"a failed switch of unknown outcome", true, true, Qt::PartiallyChecked, {"--logDisable", "--logStatus"}},
    };
    for (const auto& c : clicks) {
        ::unlink(broken.c_str());
        if (c.breakSwitch) {
            KVWriteFile(broken, "");
        }
        if (c.forgetState) {
            ::unlink(state.c_str());
        }
        clickAndWaitForSwitch(other);
        EXPECT_EQ(box->checkState(), c.shown) << c.what;
        EXPECT_EQ(takeCalls(), c.calls) << c.what;
    }
    EXPECT_EQ(KVVisibleMessageBox(), nullptr);
}

TEST_F(KVDesktopWindowTest, SwitchingOnWhenCupsAlreadyLogsRunsNothingPrivileged)
{
    KVWriteFile(world.cupsdConf(), "LogLevel debug\n");
    world.setElevation("exit 0");
    int fd = -1;
    int token = -1;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("com.brimsoltek.kestrova.debugLogOn", &fd, 0, &token), kGWNotifyStatusOK);
    switchAndWait(*delegate, true);
    EXPECT_EQ(tokenFrom(fd, 5000), token);
    GWNotifyCancel(token);
    EXPECT_TRUE(world.recordedArguments().empty());
    EXPECT_EQ(KVVisibleMessageBox(), nullptr);
}

TEST_F(KVDesktopWindowTest, LoggingSwitchThatCannotStartShowsTheAuthorizationError)
{
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    world.setElevationCommand({world.folder() / "no-such-elevation-tool"});
    switchAndWait(*delegate, true);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(KVPumpUntil([&] { return (box = KVVisibleMessageBox()) != nullptr; }));
    KVSheetText text = KVTextOf(box);
    EXPECT_EQ(text.title, "Authorization Error");
    // No password was asked, so none is blamed: the sheet says what is missing.
    EXPECT_EQ(text.message.find("password may have been"), std::string::npos) << text.message;
    EXPECT_NE(text.message.find("no-such-elevation-tool\u201D is not installed"), std::string::npos) << text.message;
    EXPECT_EQ(text.buttons, std::vector<std::string>{"OK"});
    box->buttons().front()->click();
    QApplication::processEvents();
    EXPECT_TRUE(revealed.empty()) << "no archive was saved since start-up";

    // No agent to ask for the password with: said too.
    world.setElevation("echo 'Error creating textual authentication agent: no terminal' >&2; exit 127");
    switchAndWait(*delegate, true);
    ASSERT_TRUE(KVPumpUntil([&] { return (box = KVVisibleMessageBox()) != nullptr; }));
    EXPECT_NE(KVTextOf(box).message.find("No polkit authentication agent"), std::string::npos);
    box->buttons().front()->click();
    QApplication::processEvents();

    // A dismissed elevation dialog shows nothing.
    world.setElevation("exit 126");
    switchAndWait(*delegate, true);
    QApplication::processEvents();
    EXPECT_EQ(KVVisibleMessageBox(), nullptr);
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logEnable"}));
}

TEST_F(KVDesktopWindowTest, StartUpStatesOfTheCheckBoxes)
{
    KVWriteFile(world.cupsdConf(), "LogLevel debug\n");
    auto diags = GWUserDefaults::initWithDomain(std::string("com.holvek.kestrova.diags"));
    diags->setValue(GWPlist::integer(4), "GWLogLevel");
    diags->synchronize();
    Kestrova_Diagnostic_UtilityAppDelegate other;
    other.loadWindow();
    other.includeJobDataCheckbox->setChecked(true);
    other.applicationDidFinishLaunching();
    EXPECT_TRUE(other.kestrovaLoggingCheckbox->isChecked());
    EXPECT_FALSE(other.includeJobDataCheckbox->isChecked());
    EXPECT_TRUE(world.recordedArguments().empty()) << "setting the boxes runs no action";
    EXPECT_FALSE(other.sendTestPageDirectButton->isEnabled());
    EXPECT_FALSE(other.sendTestPageThroughKestrovaButton->isEnabled());
}

TEST_F(KVDesktopWindowTest, ClosingTheWindowQuits)
{
    ASSERT_TRUE(Kestrova_Diagnostic_UtilityAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    QApplication::setQuitOnLastWindowClosed(true);
    bool quitByClosing = true;
    QTimer::singleShot(0, [&] { delegate->window()->close(); });
    QTimer::singleShot(10000, [&] {
        quitByClosing = false;
        QApplication::quit();
    });
    QApplication::exec();
    QApplication::setQuitOnLastWindowClosed(false);
    EXPECT_TRUE(quitByClosing);
}

// Every control can be reached with Alt and a letter of its text, no two
// share one, and the texts stay the window's own once the marks are taken out.
TEST_F(KVDesktopWindowTest, EveryControlHasAMnemonicOfItsOwn)
{
    QWidget* window = delegate->window();
    auto* printerLabel = window->findChild<QLabel*>("printerLabel");
    ASSERT_NE(printerLabel, nullptr);
    struct Control {
        QString text;
        const char* plain;
        Qt::Key key;
    } controls[] = {
        {delegate->includeJobDataCheckbox->text(), "Include print job documents", Qt::Key_I},
        {delegate->saveButton->text(), "Save Diagnostic Information…", Qt::Key_S},
        {delegate->kestrovaLoggingCheckbox->text(), "Write detailed logs for Kestrova and CUPS", Qt::Key_W},
        {printerLabel->text(), "Printer:", Qt::Key_P},
        {delegate->sendTestPageThroughKestrovaButton->text(), "Print Through Kestrova", Qt::Key_T},
        {delegate->sendTestPageDirectButton->text(), "Print Directly", Qt::Key_D},
    };
    for (const auto& c : controls) {
        EXPECT_EQ(QString(c.text).remove(QLatin1Char('&')).toStdString(), c.plain);
        EXPECT_EQ(QKeySequence::mnemonic(c.text), QKeySequence(Qt::ALT | c.key)) << c.plain;
    }
    EXPECT_EQ(printerLabel->buddy(), delegate->printerMenuButton);

    // Typed, they reach their controls.
    window->activateWindow();
    ASSERT_TRUE(KVPumpUntil([&] { return window->isActiveWindow(); }));
    delegate->saveButton->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->saveButton->hasFocus(); }));
    // A button's mnemonic clicks it after a short animation.
    QTest::keyClick(window->windowHandle(), Qt::Key_I, Qt::AltModifier);
    EXPECT_TRUE(KVPumpUntil([&] { return delegate->includeJobDataCheckbox->isChecked(); }));
}

// Ctrl+W and Ctrl+Q close the window (which quits), through the same close
// that asks about a collection still running.
TEST_F(KVDesktopWindowTest, CtrlWAndCtrlQCloseTheWindow)
{
    for (Qt::Key key : {Qt::Key_W, Qt::Key_Q}) {
        Kestrova_Diagnostic_UtilityAppDelegate other;
        other.loadWindow();
        other.applicationDidFinishLaunching();
        QWidget* window = other.window();
        window->show();
        window->activateWindow();
        ASSERT_TRUE(KVPumpUntil([&] { return window->isActiveWindow(); }));
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, key, Qt::ControlModifier);
        EXPECT_TRUE(KVPumpUntil([&] { return !window->isVisible(); })) << QKeySequence(key).toString().toStdString();
    }
}

// Return and Enter toggle a focused check box, as Space does, and run its
// action; on a focused button Return presses it.
TEST_F(KVDesktopWindowTest, ReturnTogglesAFocusedCheckBoxAndPressesAFocusedButton)
{
    QWidget* window = delegate->window();
    window->activateWindow();
    ASSERT_TRUE(KVPumpUntil([&] { return window->isActiveWindow(); }));
    QCheckBox* include = delegate->includeJobDataCheckbox;
    include->setFocus(Qt::TabFocusReason);
    QTest::keyClick(include, Qt::Key_Return);
    EXPECT_TRUE(include->isChecked());
    QTest::keyClick(include, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(include->isChecked());

    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    world.setElevation("echo 'LogLevel debug' > '" + world.cupsdConf() + "'");
    QCheckBox* logging = delegate->kestrovaLoggingCheckbox;
    logging->setFocus(Qt::TabFocusReason);
    QTest::keyClick(logging, Qt::Key_Return);
    ASSERT_TRUE(KVPumpUntil([&] { return !delegate->isSwitchingDebugLogging(); }, 60.0));
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logEnable"}));
    EXPECT_EQ(logging->checkState(), Qt::Checked);

    // Return on the focused Save opens the save dialog (cancelled here).
    bool asked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            asked = true;
            dialog->reject();
        }
    });
    poll.start(10);
    delegate->saveButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(delegate->saveButton, Qt::Key_Return);
    poll.stop();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(delegate->isCollecting());
}

// Reached with Tab, Save looks different from Save without the focus: it is
// not drawn as a default button that always looks focused.
TEST_F(KVDesktopWindowTest, FocusedSaveLooksFocused)
{
    QWidget* window = delegate->window();
    window->activateWindow();
    ASSERT_TRUE(KVPumpUntil([&] { return window->isActiveWindow(); }));
    QPushButton* save = delegate->saveButton;
    delegate->includeJobDataCheckbox->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->includeJobDataCheckbox->hasFocus(); }));
    QImage unfocused = save->grab().toImage();
    save->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(KVPumpUntil([&] { return save->hasFocus(); }));
    QImage focused = save->grab().toImage();
    EXPECT_NE(unfocused, focused);
}

// At its smallest the window still shows the whole description and a
// status line of two lines.
TEST_F(KVDesktopWindowTest, SmallestWindowClipsNoWrappedText)
{
    QMainWindow* window = delegate->window();
    auto* description = window->findChild<QLabel*>("diagnosticsLabel");
    ASSERT_NE(description, nullptr);
    QLabel* status = delegate->testPageStatusLabel;
    status->setText(QStringLiteral("The test page was printed on Front Desk Printer and the printer reported that "
                                   "it ended the job normally, with nothing left waiting in its queue."));
    status->show();
    for (int width : {0, 640}) {
        window->resize(width, 0);
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QApplication::processEvents();
        }
        for (QLabel* label : {description, status}) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << label->objectName().toStdString() << " at width " << window->width();
        }
        EXPECT_GE(status->heightForWidth(status->width()), 2 * status->fontMetrics().lineSpacing());
    }
}

TEST_F(KVDesktopWindowTest, WindowHasItsIcon)
{
    QIcon icon = delegate->window()->windowIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 48, 256}) {
        EXPECT_EQ(icon.pixmap(size, size).size(), QSize(size, size)) << size;
    }
}

// The desktop file name is the installed entry's, so that docks and Wayland
// compositors match the window to it.
TEST(KVDesktopMain, DesktopFileNameIsTheInstalledEntrys)
{
    KVDesktopApplication();
    KVConfigureDesktopApplication();
    const std::string name = QGuiApplication::desktopFileName().toStdString();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(KESTROVA_SOURCE_DIR) + "/packaging/" + name + ".desktop"))
        << name;
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
}

TEST(KVDesktopMain, WithoutADisplayItSaysSoAndExits)
{
    KVScopedEnvironment platform("QT_QPA_PLATFORM", nullptr);
    KVScopedEnvironment display("DISPLAY", nullptr);
    KVScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(KVDesktopSessionAvailable());
    char name[] = "kestrova-diag";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(KVDesktopApplicationMain(1, argv), 64);
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("no desktop session"), std::string::npos) << error;
    EXPECT_NE(error.find("usage: "), std::string::npos) << error;
}

}  // namespace
