#pragma once

// The desktop window's controller: it owns the window loaded from its layout
// resource, the outlets to its controls and their actions. Saving the
// diagnostic archive runs the program's own executable with administrator
// rights in the gathering mode on a worker thread while a window-modal
// progress panel is shown, whose Cancel stops the run and leaves nothing
// behind; the debug-logging check box writes the product's
// logging level and tells its running processes; the printer menu lists the
// CUPS queues and prints the test page, then follows the printed job to its
// end on a worker thread and shows how it ended in the status line below the
// buttons.
//
// Where each part lives:
//   Kestrova_Diagnostic_UtilityAppDelegate.cpp          the window, start-up
//                                                       and settings
//   Kestrova_Diagnostic_UtilityAppDelegateCollect.cpp   collect and save, the
//                                                       result dialogs
//   Kestrova_Diagnostic_UtilityAppDelegateLogging.cpp   the debug-logging switch
//   Kestrova_Diagnostic_UtilityAppDelegatePrinters.cpp  the printer menu and the
//                                                       test page

#include "GWPlist.h"
#include "GWPrivilegedRun.h"
#include "KVPrintJobFollower.h"

#include <QObject>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QIcon;
class QComboBox;
class QDialog;
class QLabel;
class GWIPPTransport;
class GWPrinterEvents;

class QAbstractButton;
class QProgressBar;
class QPushButton;
class QSocketNotifier;

class Kestrova_Diagnostic_UtilityAppDelegate : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit Kestrova_Diagnostic_UtilityAppDelegate(QObject* parent = nullptr);
    ~Kestrova_Diagnostic_UtilityAppDelegate() override;

    // Builds the window and the progress panel from their layouts and
    // connects the outlets and actions. Call once, before start-up.
    void loadWindow();

    QMainWindow* window() const { return _window; }
    // The window's icon, in the sizes that ship with the resources.
    static QIcon applicationIcon();
    void setWindow(QMainWindow* window) { _window = window; }

    // Outlets, connected by loadWindow().
    QCheckBox* kestrovaLoggingCheckbox = nullptr;
    QCheckBox* includeJobDataCheckbox = nullptr;
    QPushButton* sendTestPageDirectButton = nullptr;
    QPushButton* sendTestPageThroughKestrovaButton = nullptr;
    QComboBox* printerMenuButton = nullptr;
    // The test page's status line: the followed job's state and reasons.
    QLabel* testPageStatusLabel = nullptr;
    QPushButton* saveButton = nullptr;
    QDialog* progressPanel = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* progressCancelButton = nullptr;
    // Turns beside the logging check box while its privileged switch runs.
    QProgressBar* loggingBusyIndicator = nullptr;

    // The destination of the most recent save; set when a collection starts.
    std::optional<std::string> urlPath() const { return _urlPath; }

    // --- collect and save ----------------------------------------------------
    // "KestrovaLogs_yyyyMMdd_HHmmssZ.zip" in UTC for that moment.
    static std::string proposedFileName(std::chrono::system_clock::time_point now);
    // The chosen path with its extension replaced by "zip".
    static std::string destinationPathForChosenPath(const std::string& chosenPath);
    // Why an archive cannot be saved at the destination, checked before
    // anything is collected: its folder is missing or not one this user may
    // write, or a folder stands at its name. None when it can be saved.
    static std::optional<std::string> destinationProblem(const std::string& destination);
    // The save action: asks for a place and starts the collection there.
    void saveLogsAs();
    // The worker thread's body.
    void collectLogs(const std::string& chosenPath);
    // Runs the privileged gathering into a staging file; the staging path
    // when an archive was made, else none.
    std::optional<std::string> collectLogsToUrl(const std::string& chosenPath);
    void collectorFinishedToPath(const std::optional<std::string>& result);
    void collectorFinishedToPath2(const std::optional<std::string>& result);
    // Whether a collection runs (from the save until its result is shown).
    bool isCollecting() const { return _collecting; }
    // The progress panel's Cancel: hangs up the privileged gathering, which
    // then stops its tools and removes its sandbox; the staging folder goes
    // with it and the window returns without a result dialog.
    void cancelCollection();
    // The question a close of the window asks while a collection runs; none
    // while it is not shown.
    QMessageBox* closeQuestion() const { return _closeQuestion; }
    // The end of every result dialog: hides it, and for the saved sheet
    // shows the archive in the file manager. No other sheet opens anything.
    void sheetDidEnd(QMessageBox* sheet, int returnCode);
    // Why a privileged run did not do its job, in a sentence for the user:
    // the elevation command missing, no authentication agent or authority,
    // a password asked on a terminal. None for the user's own answer (a
    // dismissed dialog, a refused password) and for a run that completed.
    static std::optional<std::string> privilegedRunProblem(const GWPrivilegedRun::Outcome& outcome,
                                                           const std::vector<std::string>& elevationCommand);
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

    // --- debug logging ---------------------------------------------------------
    // On when the state domain's level is at least 1 and CUPS logs at a debug
    // level; none when CUPS's side cannot be read, not even by asking the
    // privileged side ("--logStatus" through the elevation command). The
    // check box shows none as partially checked.
    std::optional<bool> debugLoggingState() const;
    // Writes the level and tells the product's processes, then switches CUPS
    // to match. The privileged switch runs on a thread of its own while the
    // box is disabled and loggingBusyIndicator turns; once it ends the box
    // shows what is true afterwards (partially checked when CUPS did not
    // follow or cannot be read) and debugLoggingSwitchEnded() is emitted.
    // Turned away while a switch runs.
    void setDebugLoggingState(bool on);
    // Whether a privileged logging switch runs.
    bool isSwitchingDebugLogging() const { return _switchingDebugLogging; }
    void toggleKestrovaLoggingCheckbox();
    void toggleIncludeJobDataCheckbox() {}
    // What cupsd.conf asks for; none when it exists but cannot be read.
    static std::optional<bool> isCupsDebugLoggingEnabled();
    // What a privileged switch of CUPS's logging came to: CUPS's state
    // afterwards (none when unknown) and, when the run could not even ask
    // for rights, why in a sentence for the user.
    struct DebugLoggingSwitch {
        std::optional<bool> cups;
        std::optional<std::string> problem;
    };
    // Runs the privileged switch through the elevation command and reads
    // the state back; `before` when nothing ran. Safe on any thread; `stop`
    // hangs the run up once it answers true.
    static DebugLoggingSwitch setCUPSDebugLoggingEnabled(bool on, std::optional<bool> before,
                                                         const std::vector<std::string>& elevation,
                                                         const std::string& tool, const std::function<bool()>& stop);
    // CUPS's level as the privileged side tells it ("--logStatus"); none when
    // it cannot tell.
    static std::optional<bool> cupsDebugLoggingFromPrivilegedSide(const std::vector<std::string>& elevation,
                                                                  const std::string& tool,
                                                                  const std::function<bool()>& stop = {});

    // --- start-up and printers ---------------------------------------------
    void applicationDidFinishLaunching();
    void printerStatusChanged() {}
    // Fills the printer menu from the CUPS queues, keeping the selection
    // when that queue is still there (else choosing CUPS's default), then
    // applies the button rule. Runs at start-up, when CUPS adds, removes or
    // changes a queue or starts or stops, when another process posts
    // "KestrovaPrintersChanged" and whenever the window becomes active.
    void refreshPrinterMenu();
    // Whether CUPS tells this window of its queues' changes now.
    bool isSubscribedToPrinterEvents() const;
    // Applies the button rule, and shows in the status line what concerns
    // the selected printer: its last test page, or why it cannot be tested.
    void refreshPrintTestButtons();
    void sendTestPageDirectButtonHit();
    void sendTestPageThroughKestrovaButtonHit();
    // The represented object of the selected menu item: a dictionary with
    // "Name", "Published" and "IsVirtual"; none for no item or a placeholder.
    std::optional<GWPlist> selectedPrinter() const;
    // The request the through-the-product button built last.
    const std::optional<GWPlist>& lastTestPageRequest() const { return _lastTestPageRequest; }
    // How the most recently followed test page ended; none while it is
    // still followed or before the first.
    const std::optional<KVPrintJobFollower::Report>& lastTestPageReport() const { return _lastTestPageReport; }
    // The status line's text; empty while it is hidden.
    std::string testPageStatus() const;
    // The status line's tooltip: the scheduler's own words for the job.
    std::string testPageStatusDetail() const;

    // --- settings ------------------------------------------------------------
    void setClock(Clock clock) { _clock = std::move(clock); }
    // The program run with rights (the running executable by default).
    void setToolPath(std::string path) { _toolPath = std::move(path); }
    std::string toolPath() const;
    // The elevation command laid before the tool: the suite preference
    // "KVElevationCommand" (a list of texts, or one text split at blanks),
    // else pkexec, else nothing when already root.
    static std::vector<std::string> elevationCommand();
    // Where the reveal goes; by default the desktop's file manager (its
    // FileManager1 service selects the file, else xdg-open opens the
    // folder), asked on a thread of its own so the window never waits for
    // it. A handler answers at once: none when it showed the file, else why
    // not.
    using RevealHandler = std::function<std::optional<std::string>(const std::string&)>;
    void setRevealHandler(RevealHandler handler) { _reveal = std::move(handler); }

    // The preference key and the four domains of the debug-logging switch.
    static const std::vector<std::string>& debugLoggingDomains();

    // The sheet shown when the file manager could not show a saved archive.
    QMessageBox* revealFailureSheet() const { return _revealFailureSheet; }

signals:
    // After a result dialog was shown (tests and screenshots wait on it).
    void resultSheetShown(QMessageBox* sheet);
    // After a collection ended in any way and the window took it back.
    void collectionEnded();
    // After a followed test page's end was shown and logged.
    void testPageFollowEnded();
    // After a logging switch ended and the box shows its outcome.
    void debugLoggingSwitchEnded();

protected:
    // Keeps the progress panel up against Escape and its close box.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _collectionEnded();
    void _fitMinimumHeight();
    void _showFailureSheet();
    void _askWhetherToCancelForClose();
    void _removeStagingFolder();
    // A window-modal alert: `button` is its default, also taken by Escape and
    // the close box; `otherButton`, when given, stands before it.
    QMessageBox* _beginAlertSheet(const QString& title, const QString& button, const QString& message,
                                  const QString& otherButton = QString());
    void _revealFinished(const std::string& path, const std::optional<std::string>& failure);
    void _debugLoggingSwitchFinished(bool on, const DebugLoggingSwitch& result);
    void _stopDebugLoggingSwitch();
    void _showDebugLoggingState(std::optional<bool> state);
    void _registerForPrinterNotifications();
    void _readPrinterNotifications();
    void _followTestPage(int jobId, const std::string& queue, const std::string& printerTitle);
    void _stopFollowingTestPage();
    void _showTestPageStatus(const std::string& text, const std::string& detail = {});
    // Keeps the line as the one for that queue and shows what concerns the
    // selected printer.
    void _setTestPageLine(const std::string& queue, const std::string& text, const std::string& detail = {});
    void _refreshTestPageStatus();
    void _testPageFollowed(const std::shared_ptr<KVPrintJobFollower>& follower, const std::string& queue,
                           const std::string& printerTitle, const KVPrintJobFollower::Report& report);

    QPointer<QMainWindow> _window;
    std::optional<std::string> _urlPath;
    Clock _clock;
    std::string _toolPath;
    RevealHandler _reveal;
    // Where a reveal's thread hands its answer; emptied when this ends, so a
    // late answer finds nobody instead of a destroyed controller.
    struct RevealMailbox {
        std::mutex lock;
        Kestrova_Diagnostic_UtilityAppDelegate* receiver = nullptr;
    };
    std::shared_ptr<RevealMailbox> _revealMailbox;
    std::thread _worker;
    std::optional<GWPlist> _lastTestPageRequest;
    // Read from the check box when a collection starts, before the worker runs.
    bool _collectWithJobData = false;
    // Whether the most recent collection put an archive at urlPath.
    bool _lastCollectionSaved = false;
    bool _collecting = false;
    // Set by Cancel, read by the worker's run while it waits.
    std::atomic<bool> _cancelRequested{false};
    // Written by the worker before its hand-over to the main thread.
    bool _collectionCancelled = false;
    // Why the most recent collection saved nothing, in a sentence.
    std::string _failureReason;
    // What an archive of an incomplete gathering (status 2) lacks, in lines
    // for the saved sheet; empty for a complete one.
    std::string _missingSummary;
    // The archive's error findings as lines for the saved sheet; empty for none.
    std::string _errorSummary;
    // The sheet that tells of a saved archive, the only one whose end reveals it.
    QPointer<QMessageBox> _savedSheet;
    QPointer<QAbstractButton> _showInFileManagerButton;
    QPointer<QMessageBox> _revealFailureSheet;
    // The folder the worker made for the staged archive; none once removed.
    std::optional<std::string> _stagingFolder;
    // The user chose to close the window once the cancelled collection ends.
    bool _closeWhenCollectionEnds = false;
    QPointer<QMessageBox> _closeQuestion;
    int _printersChangedToken = -1;
    int _notifyDescriptor = -1;
    QSocketNotifier* _notifier = nullptr;
    std::unique_ptr<QObject> _uiHolder;
    // The privileged logging switch: its thread, whether it runs, and the
    // stop the controller's end asks it for.
    std::thread _debugLoggingWorker;
    bool _switchingDebugLogging = false;
    bool _debugLoggingBoxHadFocus = false;
    std::atomic<bool> _debugLoggingStopRequested{false};
    // The test page being followed: its follower, the connection it asks
    // through, and the thread that asks.
    std::shared_ptr<KVPrintJobFollower> _follower;
    std::shared_ptr<GWIPPTransport> _followTransport;
    std::thread _followThread;
    std::optional<KVPrintJobFollower::Report> _lastTestPageReport;
    // The last thing the test page had to say and the queue it concerns: a
    // job's progress, a request through Kestrova, a page that could not be
    // sent. Shown while that queue is selected.
    struct TestPageLine {
        std::string queue;
        std::string text;
        std::string detail;
    };
    std::optional<TestPageLine> _testPageLine;
    // Why the printer menu is empty when CUPS could not be asked (empty when
    // it answered), and whether no scheduler answered at all.
    std::string _printerListFailure;
    bool _schedulerUnreachable = false;
    QObject* _activationWatcher = nullptr;
    // Last, so that it goes first: its thread posts to this object.
    std::shared_ptr<GWPrinterEvents> _printerEvents;
};

Q_DECLARE_METATYPE(GWPlist)
