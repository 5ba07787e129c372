#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include "GWFileManager.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPrivilegedRun.h"
#include "GWReveal.h"
#include "GWUserDefaults.h"
#include "GWUsers.h"
#include "KVDesktopArchiveSummary.h"
#include "KVDiagnosticUtilityMain.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

// --- collect and save ------------------------------------------------------

namespace {

// The folder the last archive was saved to, offered by the next save.
constexpr const char* kSaveStateDomain = "com.holvek.kestrova.diags";
constexpr const char* kSaveFolderKey = "KVSaveFolder";

// A user ID without a name is passed on as its digits, so ID 501 becomes "501" and the tool still
// gets an argument.
std::string userName()
{
    return GWUserNameForUserID(::getuid()).value_or(std::to_string(::getuid()));
}

// Any failure of stat counts as absent, a dangling link included, while a directory counts as
// present.
bool fileExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Puts the finished archive in the destination's place in one step, so that a
// reader never sees half an archive and an older archive stays until the new
// one is complete. Across file systems the archive is first copied next to
// the destination and then renamed over it.
bool replaceFile(const std::string& from, const std::string& to, std::string* reason)
{
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    // Only a move across file systems (EXDEV) goes on to the copy; any other error ends here with
    // the source left in place.
    if (errno != EXDEV) {
        *reason = std::strerror(errno);
        return false;
    }
    // The copy lies in the destination's own folder, so the second rename stays within one file
    // system and can replace the old archive in one step. The random suffix keeps it apart from
    // other partial files, which matters because copy_file refuses an existing target.
    std::string partial = to + ".partial-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    std::error_code ec;
    if (!std::filesystem::copy_file(from, partial, ec)) {
        *reason = ec.message();
        // The reason is taken before this call, because remove overwrites ec.
        std::filesystem::remove(partial, ec);
        return false;
    }
    // The mode is set while the copy still has its partial name, so the archive does not wait for
    // it once it stands at the destination.
    std::filesystem::permissions(partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        *reason = std::strerror(errno);
        std::filesystem::remove(partial, ec);
        return false;
    }
    // The source goes last, after the new archive is in place. A failure to remove it does not
    // turn the finished save into an error.
    std::filesystem::remove(from, ec);
    return true;
}

}  // namespace

// The stamp is in UTC, which the trailing Z marks, so names sort by time whatever the local zone.
// A time of 0 seconds since the epoch gives KestrovaLogs_19700101_000000Z.zip.
std::string Kestrova_Diagnostic_UtilityAppDelegate::proposedFileName(std::chrono::system_clock::time_point now)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    return std::string("KestrovaLogs_") + stamp + "Z.zip";
}

// The archive is a zip whatever was typed: both "report" and "report.txt" lead to "report.zip".
std::string Kestrova_Diagnostic_UtilityAppDelegate::destinationPathForChosenPath(const std::string& chosenPath)
{
    return GWPath::stringByAppendingPathExtension(GWPath::stringByDeletingPathExtension(chosenPath), "zip");
}

std::optional<std::string> Kestrova_Diagnostic_UtilityAppDelegate::destinationProblem(const std::string& destination)
{
    const std::string folder = GWPath::stringByDeletingLastPathComponent(destination);
    const std::string quotedFolder = "\u201C" + folder + "\u201D";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return "The folder " + quotedFolder + " cannot be reached: " + std::strerror(errno) + ".";
    }
    if (!S_ISDIR(info.st_mode)) {
        return quotedFolder + " is not a folder.";
    }
    // The rights of this user, who will own the archive; a read-only file
    // system refuses even root.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "You may not write to the folder " + quotedFolder + ": " + std::strerror(errno) + ".";
    }
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) {
        const std::string quoted = "\u201C" + destination + "\u201D";
        if (S_ISDIR(existing.st_mode)) {
            return "A folder named " + quoted + " is in the way.";
        }
        uid_t self = ::geteuid();
        if ((info.st_mode & S_ISVTX) && self != 0 && existing.st_uid != self && info.st_uid != self) {
            return "You may not replace " + quoted + ": it belongs to someone else.";
        }
    }
    return std::nullopt;
}

void Kestrova_Diagnostic_UtilityAppDelegate::saveLogsAs()
{
    // One collection at a time: the button is off meanwhile, and a second
    // call (a shortcut, a test) is turned away here.
    if (_collecting) {
        return;
    }
    QFileDialog panel(_window, QStringLiteral("Save As"));
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setNameFilter(QStringLiteral("Zip archives (*.zip)"));
    // A name typed without an extension gets ".zip" before the dialog asks
    // whether to replace a file of that name, so it asks about the file
    // that is really replaced.
    panel.setDefaultSuffix(QStringLiteral("zip"));
    auto state = GWUserDefaults::initWithDomain(std::string(kSaveStateDomain));
    state->synchronize();
    QString lastFolder = QString::fromStdString(state->valueForKey(kSaveFolderKey).stringValue().value_or(""));
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir()) {
        panel.setDirectory(lastFolder);
    } else {
        panel.setDirectory(QFileInfo(documents).isDir() ? documents : QDir::homePath());
    }
    panel.selectFile(QString::fromStdString(proposedFileName(_clock())));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) {
        return;
    }
    std::string chosen = panel.selectedFiles().front().toStdString();
    const std::string destination = destinationPathForChosenPath(chosen);
    state->setValue(GWPlist::string(GWPath::stringByDeletingLastPathComponent(destination)), kSaveFolderKey);
    state->synchronize();
    // Another extension ("report.txt") is replaced by ".zip": the dialog
    // asked about the name as typed, so the file that goes is asked about here.
    if (destination != chosen && fileExists(destination)) {
        QMessageBox replace(QMessageBox::Warning, QStringLiteral("Save As"),
                            QStringLiteral("%1 already exists.\nDo you want to replace it?")
                                .arg(QString::fromStdString(GWPath::lastPathComponent(destination))),
                            QMessageBox::Yes | QMessageBox::No, _window);
        replace.setDefaultButton(QMessageBox::No);
        if (replace.exec() != QMessageBox::Yes) {
            return;
        }
    }

    // A place the archive cannot go is told now, not after minutes of
    // collecting for nothing.
    if (auto problem = destinationProblem(destination)) {
        GWLog(kGWLogLevelError, nullptr, "nothing is collected for %@: %@", destination, *problem);
        _failureReason = *problem;
        _lastCollectionSaved = false;
        _showFailureSheet();
        return;
    }

    _collecting = true;
    _cancelRequested = false;
    _failureReason.clear();
    saveButton->setEnabled(false);
    progressCancelButton->setEnabled(true);
    progressBar->setRange(0, 0);  // indeterminate; the bar animates by itself
    progressPanel->open();

    if (_worker.joinable()) {
        _worker.join();
    }
    // The check box is read now, when the collection starts.
    _collectWithJobData = includeJobDataCheckbox->isChecked();
    _worker = std::thread([this, chosen] { collectLogs(chosen); });
}

void Kestrova_Diagnostic_UtilityAppDelegate::cancelCollection()
{
    if (!_collecting || _cancelRequested) {
        return;
    }
    GWLog(kGWLogLevelInfo, nullptr, "cancelling the collection");
    _cancelRequested = true;
    progressCancelButton->setEnabled(false);
}

bool Kestrova_Diagnostic_UtilityAppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // The event's type is asked first: the window is not touched for the
    // events of its children's destruction.
    if ((event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) && _window &&
        watched == _window.data()) {
        _fitMinimumHeight();
    }
    if (event->type() == QEvent::KeyPress &&
        (watched == kestrovaLoggingCheckbox || watched == includeJobDataCheckbox)) {
        // Return and Enter toggle a focused check box like Space, as check
        // boxes of the desktop's other programs do: the window is no dialog
        // with a default button for them to press, and pressing Save from a
        // box would start a collection nobody asked for.
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !key->isAutoRepeat()) {
            static_cast<QCheckBox*>(watched)->click();
            return true;
        }
    }
    if (event->type() == QEvent::Close && _collecting && _window && watched == _window.data()) {
        // The window would go while the gathering runs on and its archive is
        // never moved: the user decides, and the window closes only once the
        // collection has ended and left nothing behind.
        event->ignore();
        if (!_closeWhenCollectionEnds) {
            _askWhetherToCancelForClose();
        }
        return true;
    }
    if (watched == progressPanel) {
        // Escape would hide the panel while the collection goes on; only its
        // Cancel ends it.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            return true;
        }
        if (event->type() == QEvent::Close && _collecting) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void Kestrova_Diagnostic_UtilityAppDelegate::_askWhetherToCancelForClose()
{
    if (_closeQuestion) {
        _closeQuestion->raise();
        return;
    }
    auto* question = new QMessageBox(progressPanel->isVisible() ? static_cast<QWidget*>(progressPanel) : _window.data());
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setWindowModality(Qt::WindowModal);
    question->setIcon(QMessageBox::Question);
    question->setWindowTitle(QStringLiteral("Cancel the Collection?"));
    question->setText(QStringLiteral("Cancel the Collection?"));
    question->setInformativeText(QStringLiteral("Diagnostic information is still being collected. If you close the "
                                                "window, the collection is cancelled and nothing is saved."));
    QPushButton* cancel = question->addButton(QStringLiteral("Cancel Collection"), QMessageBox::DestructiveRole);
    QPushButton* keep = question->addButton(QStringLiteral("Keep Collecting"), QMessageBox::RejectRole);
    question->setDefaultButton(keep);
    question->setEscapeButton(keep);
    connect(question, &QMessageBox::finished, this, [this, question, cancel] {
        if (question->clickedButton() == cancel && _collecting) {
            _closeWhenCollectionEnds = true;
            cancelCollection();
        }
    });
    _closeQuestion = question;
    question->open();
}

// Runs on _worker. The widgets belong to the main thread, so only the result crosses over, as a
// queued call.
void Kestrova_Diagnostic_UtilityAppDelegate::collectLogs(const std::string& chosenPath)
{
    auto result = collectLogsToUrl(chosenPath);
    QMetaObject::invokeMethod(this, [this, result] { collectorFinishedToPath(result); }, Qt::QueuedConnection);
}

std::optional<std::string> Kestrova_Diagnostic_UtilityAppDelegate::collectLogsToUrl(const std::string& chosenPath)
{
    std::string destination = destinationPathForChosenPath(chosenPath);
    _urlPath = destination;
    _collectionCancelled = false;
    _missingSummary.clear();
    _errorSummary.clear();
    // Whatever stands at the destination stays until the new archive is ready.

    std::string folder = GWPath::stringByAppendingPathComponent(
        GWFileManager::temporaryDirectory(), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    std::string staging = GWPath::stringByAppendingPathComponent(
        folder, GWPath::lastPathComponent(destination));
    std::error_code ec;
    std::filesystem::create_directories(GWFileManager::temporaryDirectory(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        GWLog(kGWLogLevelError, nullptr, "could not create the staging folder %@: ${errno}", folder);
        _failureReason = "No temporary folder could be made in \u201C" + GWFileManager::temporaryDirectory() +
                         "\u201D: " + std::strerror(errno) + ".";
        return std::nullopt;
    }
    _stagingFolder = folder;

    std::string tool = toolPath();
    const std::vector<std::string> elevation = elevationCommand();
    GWPrivilegedRun run(elevation);
    const char* mode = _collectWithJobData ? "--gatherLogsWithJobData" : "--gatherLogs";
    auto outcome = run.run(tool, {mode, staging, userName()}, [this] { return _cancelRequested.load(); });
    switch (outcome.result) {
    case GWPrivilegedRun::Result::Stopped:
        // Whatever the run left in the staging folder goes with it.
        GWLog(kGWLogLevelInfo, nullptr, "the collection was cancelled: %@", outcome.reason);
        _collectionCancelled = true;
        return std::nullopt;
    case GWPrivilegedRun::Result::NotAuthorized:
        GWLog(kGWLogLevelError, nullptr, "the right to collect diagnostics was not granted: %@", outcome.reason);
        _failureReason = privilegedRunProblem(outcome, elevation)
                             .value_or(outcome.refusal == GWPrivilegedRun::Refusal::Dismissed
                                           ? "The request for administrator rights was dismissed."
                                           : "Administrator rights were not granted: the password was not "
                                             "accepted, or this account may not have them.");
        return std::nullopt;
    case GWPrivilegedRun::Result::LaunchFailed:
        GWLog(kGWLogLevelError, nullptr, "the privileged gathering could not be started: %@", outcome.reason);
        _failureReason = privilegedRunProblem(outcome, elevation).value_or(outcome.reason);
        return std::nullopt;
    case GWPrivilegedRun::Result::Completed:
        break;
    }
    // Only 0 (complete) and 2 (incomplete) mean an archive was written;
    // whatever another ending left at the staging path is not one.
    if (outcome.status != 0 && outcome.status != kKVExitIncompleteGathering) {
        std::string said = GWPrivilegedRun::lastLineOf(outcome.errorOutput);
        GWLog(kGWLogLevelError, nullptr, "the gathering ended with status %d: %@", outcome.status, said);
        // The gathering's own line names its program; the reason is what follows.
        if (said.starts_with("kestrova-diag: ")) {
            said.erase(0, std::strlen("kestrova-diag: "));
        }
        _failureReason = said.empty() ? "The collection ended with status " + std::to_string(outcome.status) + "."
                                      : "The collection said: " + said;
        return std::nullopt;
    }
    if (!fileExists(staging)) {
        GWLog(kGWLogLevelError, nullptr, "the gathering (status %d) wrote no archive at %@", outcome.status, staging);
        _failureReason = "The collection ended without writing an archive.";
        return std::nullopt;
    }
    // Read here, off the main thread: a manifest lists every file.
    std::string why;
    std::optional<GWPlist> manifest = KVDesktopArchiveSummary::manifestOfArchive(staging, &why);
    if (manifest) {
        _errorSummary = KVDesktopArchiveSummary::describeErrors(KVDesktopArchiveSummary::errorTitles(*manifest));
    } else {
        // The archive is saved all the same: its findings are only a preview.
        GWLog(kGWLogLevelError, nullptr, "the findings of %@ are unknown: %@", staging, why);
    }
    if (outcome.status == kKVExitIncompleteGathering) {
        if (manifest) {
            _missingSummary = KVDesktopArchiveSummary::describe(KVDesktopArchiveSummary::missingByReason(*manifest));
        } else {
            GWLog(kGWLogLevelError, nullptr, "what %@ lacks is unknown: %@", staging, why);
        }
        if (_missingSummary.empty()) {
            _missingSummary = "What is missing could not be read from the archive (" +
                              (why.empty() ? std::string("its manifest names nothing") : why) + ").";
        }
    }
    return staging;
}

// The worker posts this call as its last act, so the join hardly waits. The rest is queued once
// more, which lets the event loop turn before the move and the alert.
void Kestrova_Diagnostic_UtilityAppDelegate::collectorFinishedToPath(const std::optional<std::string>& result)
{
    if (_worker.joinable()) {
        _worker.join();
    }
    // A range of 0 to 0 is what makes the bar run endlessly; a real range with its value at the
    // end stops it as full.
    progressBar->setRange(0, 1);
    progressBar->setValue(1);
    progressPanel->accept();
    QMetaObject::invokeMethod(this, [this, result] { collectorFinishedToPath2(result); }, Qt::QueuedConnection);
}

void Kestrova_Diagnostic_UtilityAppDelegate::collectorFinishedToPath2(const std::optional<std::string>& result)
{
    // A question about closing is moot once the collection has ended.
    if (_closeQuestion) {
        _closeQuestion->done(QMessageBox::Cancel);
    }
    progressPanel->hide();
    _lastCollectionSaved = false;
    if (_collectionCancelled) {
        _removeStagingFolder();
        _collectionEnded();
        return;
    }
    if (result && _urlPath) {
        std::string reason;
        if (replaceFile(*result, *_urlPath, &reason)) {
            _lastCollectionSaved = true;
        } else {
            GWLog(kGWLogLevelError, nullptr, "could not move the archive %@ to %@: %@", *result, *_urlPath, reason);
            _failureReason = "The archive could not be put at \u201C" + *_urlPath + "\u201D: " + reason + ".";
        }
    }
    // The staged archive holds root-only configuration and other users' jobs:
    // an archive that could not be saved goes with its folder, not left in
    // the temporary directory where nobody is told of it.
    _removeStagingFolder();
    if (_lastCollectionSaved) {
        QString message = QStringLiteral("Please send the resulting archive to customer support.") +
                          QStringLiteral("\n\nIt is saved as:\n") + QString::fromStdString(*_urlPath);
        if (!_missingSummary.empty()) {
            message += QStringLiteral("\n\nThe archive is incomplete. These could not be collected:\n") +
                       QString::fromStdString(_missingSummary) +
                       QStringLiteral("\n\nFix what stood in the way (such as the rights on those files) and "
                                      "save again for a complete archive.");
        }
        if (!_errorSummary.empty()) {
            message += QStringLiteral("\n\nThese problems were found, which you may be able to fix yourself:\n") +
                       QString::fromStdString(_errorSummary) +
                       QStringLiteral("\n\nThe archive's Findings.txt says what to do about each.");
        }
        _savedSheet = _beginAlertSheet(QStringLiteral("Diagnostic File Saved"), QStringLiteral("Close"), message,
                                       QStringLiteral("Show in File Manager…"));
        if (!_missingSummary.empty() || !_errorSummary.empty()) {
            _savedSheet->setIcon(QMessageBox::Warning);
        }
    } else {
        _showFailureSheet();
    }
    _collectionEnded();
}

void Kestrova_Diagnostic_UtilityAppDelegate::_showFailureSheet()
{
    // The design's sentence first, then why, so that the customer can act on it.
    QString message = QStringLiteral("Nothing was saved because an error occurred.");
    if (!_failureReason.empty()) {
        message += QStringLiteral("\n\n") + QString::fromStdString(_failureReason);
    }
    _beginAlertSheet(QStringLiteral("Error Saving Diagnostic Info"), QStringLiteral("OK"), message);
}

void Kestrova_Diagnostic_UtilityAppDelegate::_collectionEnded()
{
    _collecting = false;
    _cancelRequested = false;
    saveButton->setEnabled(!_switchingDebugLogging);
    emit collectionEnded();
    if (_closeWhenCollectionEnds) {
        _closeWhenCollectionEnds = false;
        if (_window) {
            _window->close();
        }
    }
}

void Kestrova_Diagnostic_UtilityAppDelegate::_removeStagingFolder()
{
    if (!_stagingFolder) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(*_stagingFolder, ec);
    if (ec) {
        GWLog(kGWLogLevelError, nullptr, "could not remove the staging folder %@: %@", *_stagingFolder, ec.message());
    }
    _stagingFolder.reset();
}

QMessageBox* Kestrova_Diagnostic_UtilityAppDelegate::_beginAlertSheet(const QString& title, const QString& button,
                                                                      const QString& message,
                                                                      const QString& otherButton)
{
    auto* sheet = new QMessageBox(_window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    sheet->setIcon(title == QStringLiteral("Diagnostic File Saved") ? QMessageBox::Information
                                                                    : QMessageBox::Warning);
    sheet->setWindowTitle(title);
    sheet->setText(title);
    sheet->setInformativeText(message);
    // A path or a reason in the message can be selected and copied.
    sheet->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The headline stands out from the message, as desktop alerts set it.
    if (auto* headline = sheet->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = headline->font();
        font.setBold(true);
        headline->setFont(font);
    }
    // Room for the message on one or two lines rather than a narrow column.
    if (auto* grid = qobject_cast<QGridLayout*>(sheet->layout())) {
        grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    if (!otherButton.isEmpty()) {
        QPushButton* other = sheet->addButton(otherButton, QMessageBox::ActionRole);
        if (title == QStringLiteral("Diagnostic File Saved")) {
            _showInFileManagerButton = other;
        }
    }
    QPushButton* main = sheet->addButton(button, otherButton.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    sheet->setDefaultButton(main);
    sheet->setEscapeButton(main);
    connect(sheet, &QMessageBox::finished, this, [this, sheet](int code) { sheetDidEnd(sheet, code); });
    sheet->open();
    emit resultSheetShown(sheet);
    return sheet;
}

void Kestrova_Diagnostic_UtilityAppDelegate::sheetDidEnd(QMessageBox* sheet, int returnCode)
{
    (void)returnCode;
    sheet->hide();
    // Only the saved sheet's own button shows the archive; Close, Escape and
    // the close box just end it, and no other sheet opens anything.
    if (sheet != _savedSheet || sheet->clickedButton() == nullptr ||
        sheet->clickedButton() != _showInFileManagerButton || !_urlPath || !_lastCollectionSaved) {
        return;
    }
    std::string path = *_urlPath;
    if (_reveal) {
        _revealFinished(path, _reveal(path));
        return;
    }
    std::thread([path, mailbox = _revealMailbox] {
        std::string reason;
        std::optional<std::string> failure;
        if (!GWReveal().selectFile(path, &reason)) {
            failure = reason;
        }
        std::lock_guard<std::mutex> hold(mailbox->lock);
        if (auto* receiver = mailbox->receiver) {
            QMetaObject::invokeMethod(
                receiver, [receiver, path, failure] { receiver->_revealFinished(path, failure); },
                Qt::QueuedConnection);
        }
    }).detach();
}

void Kestrova_Diagnostic_UtilityAppDelegate::_revealFinished(const std::string& path,
                                                             const std::optional<std::string>& failure)
{
    if (!failure) {
        return;
    }
    GWLog(kGWLogLevelError, nullptr, "could not show %@ in the file manager: %@", path, *failure);
    // Said, with the path to copy, rather than a click that does nothing.
    QMessageBox* sheet = _beginAlertSheet(
        QStringLiteral("Could Not Show the Archive"), QStringLiteral("Close"),
        QStringLiteral("No file manager could show the archive (") + QString::fromStdString(*failure) +
            QStringLiteral("). It is saved as:\n") + QString::fromStdString(path),
        QStringLiteral("Copy Path"));
    _revealFailureSheet = sheet;
    for (QAbstractButton* button : sheet->buttons()) {
        if (button->text() == QStringLiteral("Copy Path")) {
            connect(button, &QAbstractButton::clicked, this,
                    [path] { QGuiApplication::clipboard()->setText(QString::fromStdString(path)); });
        }
    }
}
