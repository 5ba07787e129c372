#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include "GWBundle.h"
#include "GWEnvironment.h"
#include "GWFileManager.h"
#include "GWIPPTransport.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWPrinters.h"
#include "GWPrivilegedRun.h"
#include "GWReveal.h"
#include "GWStrings.h"
#include "GWUserDefaults.h"
#include "GWUsers.h"
#include "KVDesktopNotifications.h"
#include "KVProductPaths.h"

#include "ui_KVDesktopWindow.h"
#include "ui_KVProgressPanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kLogLevelKey = "GWLogLevel";
constexpr const char* kStateDomain = "com.holvek.kestrova.diags";
constexpr const char* kDebugLogOn = "com.brimsoltek.kestrova.debugLogOn";
constexpr const char* kDebugLogOff = "com.brimsoltek.kestrova.debugLogOff";
constexpr const char* kPrintersChanged = "KestrovaPrintersChanged";
constexpr const char* kElevationCommandKey = "KVElevationCommand";
constexpr const char* kPrinterNotFound = "error: couldn't find NSPrinter matching target printer name";

// Holds the generated layouts so the outlets stay valid for the window's life.
struct Layouts : QObject {
    Ui::KVDesktopWindow window;
    Ui::KVProgressPanel progress;
};

std::string userName()
{
    return GWUserNameForUserID(::getuid()).value_or(std::to_string(::getuid()));
}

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
    if (errno != EXDEV) {
        *reason = std::strerror(errno);
        return false;
    }
    std::string partial = to + ".partial-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    std::error_code ec;
    if (!std::filesystem::copy_file(from, partial, ec)) {
        *reason = ec.message();
        std::filesystem::remove(partial, ec);
        return false;
    }
    std::filesystem::permissions(partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        *reason = std::strerror(errno);
        std::filesystem::remove(partial, ec);
        return false;
    }
    std::filesystem::remove(from, ec);
    return true;
}

std::string describePrinter(const GWPlist& printer)
{
    std::ostringstream out;
    out << "{Name = ";
    auto name = printer.objectForKey("Name");
    out << (name && name->stringValue() ? *name->stringValue() : std::string("(none)"));
    auto published = printer.objectForKey("Published");
    out << "; Published = " << (published && published->integerValue() ? *published->integerValue() : 0);
    auto isVirtual = printer.objectForKey("IsVirtual");
    out << "; IsVirtual = " << (isVirtual && isVirtual->booleanValue().value_or(false) ? 1 : 0) << "}";
    return out.str();
}

// The status line sits in the test page's own box, so it names only the job
// and the printer.
std::string testPageStatusPrefix(int jobId, const std::string& printerTitle)
{
    return "Job " + std::to_string(jobId) + " on " + printerTitle + ": ";
}

}  // namespace

Kestrova_Diagnostic_UtilityAppDelegate::Kestrova_Diagnostic_UtilityAppDelegate(QObject* parent)
    : QObject(parent), _clock([] { return std::chrono::system_clock::now(); })
{
}

Kestrova_Diagnostic_UtilityAppDelegate::~Kestrova_Diagnostic_UtilityAppDelegate()
{
    if (_worker.joinable()) {
        _worker.join();
    }
    _stopFollowingTestPage();
    if (_printersChangedToken >= 0) {
        GWNotifyCancel(_printersChangedToken);
    }
    delete progressPanel;
    delete _window;
}

const std::vector<std::string>& Kestrova_Diagnostic_UtilityAppDelegate::debugLoggingDomains()
{
    static const std::vector<std::string> domains = {"com.holvek.kestrova", "com.holvek.kestrovapro",
                                                     "com.holvek.kestrova.diags", "com.holvek.kestrovapro.admin"};
    return domains;
}

void Kestrova_Diagnostic_UtilityAppDelegate::loadWindow()
{
    auto layouts = std::make_unique<Layouts>();
    auto* window = new QMainWindow;
    layouts->window.setupUi(window);
    auto* panel = new QDialog(window);
    layouts->progress.setupUi(panel);
    // The panel belongs to the window like a sheet: modal for it alone, and
    // not closable while the collection runs.
    panel->setWindowModality(Qt::WindowModal);
    panel->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Open at the height the controls need; the window may still grow.
    // The wrapped labels decide that height for the width the window opens at.
    int width = std::max(window->minimumWidth(), window->sizeHint().width());
    int height = window->centralWidget()->layout()->totalHeightForWidth(width);
    if (height > 0) {
        window->resize(width, height);
    } else {
        window->adjustSize();
    }

    _window = window;
    kestrovaLoggingCheckbox = layouts->window.kestrovaLoggingCheckbox;
    includeJobDataCheckbox = layouts->window.includeJobDataCheckbox;
    sendTestPageDirectButton = layouts->window.sendTestPageDirectButton;
    sendTestPageThroughKestrovaButton = layouts->window.sendTestPageThroughKestrovaButton;
    printerMenuButton = layouts->window.printerMenuButton;
    testPageStatusLabel = layouts->window.testPageStatusLabel;
    progressPanel = panel;
    progressBar = layouts->progress.progressBar;

    connect(layouts->window.saveButton, &QPushButton::clicked, this, [this] { saveLogsAs(); });
    // "clicked" only: setting the boxes at start-up must not run their actions.
    connect(kestrovaLoggingCheckbox, &QCheckBox::clicked, this, [this] { toggleKestrovaLoggingCheckbox(); });
    connect(includeJobDataCheckbox, &QCheckBox::clicked, this, [this] { toggleIncludeJobDataCheckbox(); });
    connect(sendTestPageDirectButton, &QPushButton::clicked, this, [this] { sendTestPageDirectButtonHit(); });
    connect(sendTestPageThroughKestrovaButton, &QPushButton::clicked, this,
            [this] { sendTestPageThroughKestrovaButtonHit(); });
    connect(printerMenuButton, &QComboBox::currentIndexChanged, this, [this] { refreshPrintTestButtons(); });
    _uiHolder = std::move(layouts);
}

// --- collect and save ------------------------------------------------------

std::string Kestrova_Diagnostic_UtilityAppDelegate::proposedFileName(std::chrono::system_clock::time_point now)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    return std::string("KestrovaLogs_") + stamp + "Z.zip";
}

std::string Kestrova_Diagnostic_UtilityAppDelegate::destinationPathForChosenPath(const std::string& chosenPath)
{
    return GWPath::stringByAppendingPathExtension(GWPath::stringByDeletingPathExtension(chosenPath), "zip");
}

std::string Kestrova_Diagnostic_UtilityAppDelegate::toolPath() const
{
    if (!_toolPath.empty()) {
        return _toolPath;
    }
    return GWEnvironment::executablePath().value_or("");
}

std::vector<std::string> Kestrova_Diagnostic_UtilityAppDelegate::elevationCommand()
{
    auto defaults = GWUserDefaults::standardUserDefaults();
    defaults->synchronize();
    GWPlist value = defaults->valueForKey(kElevationCommandKey);
    std::vector<std::string> command;
    if (value.kind() == GWPlist::Kind::Array) {
        for (const auto& item : value.items()) {
            if (auto text = item.stringValue()) {
                command.push_back(*text);
            }
        }
    } else if (auto text = value.stringValue()) {
        std::istringstream words(*text);
        for (std::string word; words >> word;) {
            command.push_back(word);
        }
    } else {
        return GWPrivilegedRun::defaultElevationCommand();
    }
    return command;
}

void Kestrova_Diagnostic_UtilityAppDelegate::saveLogsAs()
{
    QFileDialog panel(_window, QStringLiteral("Save As"));
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setNameFilter(QStringLiteral("Zip archives (*.zip)"));
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    panel.setDirectory(QFileInfo(documents).isDir() ? documents : QDir::homePath());
    panel.selectFile(QString::fromStdString(proposedFileName(_clock())));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) {
        return;
    }
    std::string chosen = panel.selectedFiles().front().toStdString();

    progressBar->setRange(0, 0);  // indeterminate; the bar animates by itself
    progressPanel->open();

    if (_worker.joinable()) {
        _worker.join();
    }
    // The check box is read now, when the collection starts.
    _collectWithJobData = includeJobDataCheckbox->isChecked();
    _worker = std::thread([this, chosen] { collectLogs(chosen); });
}

void Kestrova_Diagnostic_UtilityAppDelegate::collectLogs(const std::string& chosenPath)
{
    auto result = collectLogsToUrl(chosenPath);
    QMetaObject::invokeMethod(this, [this, result] { collectorFinishedToPath(result); }, Qt::QueuedConnection);
}

std::optional<std::string> Kestrova_Diagnostic_UtilityAppDelegate::collectLogsToUrl(const std::string& chosenPath)
{
    std::string destination = destinationPathForChosenPath(chosenPath);
    _urlPath = destination;
    // Whatever stands at the destination stays until the new archive is ready.

    std::string folder = GWPath::stringByAppendingPathComponent(
        GWFileManager::temporaryDirectory(), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    std::string staging = GWPath::stringByAppendingPathComponent(
        folder, GWPath::lastPathComponent(destination));
    std::error_code ec;
    std::filesystem::create_directories(GWFileManager::temporaryDirectory(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        GWLog(kGWLogLevelError, nullptr, "could not create the staging folder %@: ${errno}", folder);
        return std::nullopt;
    }

    std::string tool = toolPath();
    GWPrivilegedRun run(elevationCommand());
    const char* mode = _collectWithJobData ? "--gatherLogsWithJobData" : "--gatherLogs";
    auto outcome = run.run(tool, {mode, staging, userName()});
    switch (outcome.result) {
    case GWPrivilegedRun::Result::NotAuthorized:
        GWLog(kGWLogLevelError, nullptr, "the right to collect diagnostics was not granted: %@", outcome.reason);
        break;
    case GWPrivilegedRun::Result::LaunchFailed:
        GWLog(kGWLogLevelError, nullptr, "the privileged gathering could not be started: %@", outcome.reason);
        return std::nullopt;
    case GWPrivilegedRun::Result::Completed:
        break;
    }
    if (!fileExists(staging)) {
        if (outcome.result == GWPrivilegedRun::Result::Completed) {
            GWLog(kGWLogLevelError, nullptr, "the gathering (status %d) wrote no archive at %@", outcome.status,
                  staging);
        }
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    return staging;
}

void Kestrova_Diagnostic_UtilityAppDelegate::collectorFinishedToPath(const std::optional<std::string>& result)
{
    if (_worker.joinable()) {
        _worker.join();
    }
    progressBar->setRange(0, 1);
    progressBar->setValue(1);
    progressPanel->accept();
    QMetaObject::invokeMethod(this, [this, result] { collectorFinishedToPath2(result); }, Qt::QueuedConnection);
}

void Kestrova_Diagnostic_UtilityAppDelegate::collectorFinishedToPath2(const std::optional<std::string>& result)
{
    progressPanel->hide();
    _lastCollectionSaved = false;
    if (result && _urlPath) {
        std::string reason;
        if (replaceFile(*result, *_urlPath, &reason)) {
            ::rmdir(GWPath::stringByDeletingLastPathComponent(*result).c_str());
            _lastCollectionSaved = true;
        } else {
            GWLog(kGWLogLevelError, nullptr, "could not move the archive %@ to %@: %@", *result, *_urlPath, reason);
        }
    }
    if (_lastCollectionSaved) {
        _beginAlertSheet(QStringLiteral("Diagnostic File Saved"), QStringLiteral("Show in File Manager…"),
                         QStringLiteral("Please send the resulting archive to customer support."));
    } else {
        _beginAlertSheet(QStringLiteral("Error Saving Diagnostic Info"), QStringLiteral("OK"),
                         QStringLiteral("Nothing was saved because an error occurred."));
    }
}

QMessageBox* Kestrova_Diagnostic_UtilityAppDelegate::_beginAlertSheet(const QString& title, const QString& button,
                                                                      const QString& message)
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
    QPushButton* only = sheet->addButton(button, QMessageBox::AcceptRole);
    sheet->setDefaultButton(only);
    sheet->setEscapeButton(only);
    connect(sheet, &QMessageBox::finished, this, [this, sheet](int code) { sheetDidEnd(sheet, code); });
    sheet->open();
    emit resultSheetShown(sheet);
    return sheet;
}

void Kestrova_Diagnostic_UtilityAppDelegate::sheetDidEnd(QMessageBox* sheet, int returnCode)
{
    (void)returnCode;
    sheet->hide();
    if (!_urlPath || !_lastCollectionSaved) {
        return;
    }
    if (_reveal) {
        _reveal(*_urlPath);
        return;
    }
    std::string path = *_urlPath;
    std::thread([path] {
        std::string reason;
        if (!GWReveal().selectFile(path, &reason)) {
            GWLog(kGWLogLevelError, nullptr, "could not show %@ in the file manager: %@", path, reason);
        }
    }).detach();
}

// --- debug logging -----------------------------------------------------------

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
    if (in.bad() || !GWIsValidUTF8(text)) {
        return false;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = GWASCIILowercase(GWTrimWhitespaceAndNewlines(std::string_view(text).substr(start, end - start)));
        if (line.starts_with("loglevel")) {
            return line.find("debug") != std::string::npos;
        }
        start = end + 1;
    }
    return false;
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

// --- start-up and printers -----------------------------------------------

void Kestrova_Diagnostic_UtilityAppDelegate::applicationDidFinishLaunching()
{
    GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
    printerStatusChanged();
    _registerForPrinterNotifications();
    connect(KVDesktopNotifications::defaultCenter(), &KVDesktopNotifications::statusChanged, this,
            [this] { printerStatusChanged(); });
    includeJobDataCheckbox->setChecked(false);
    kestrovaLoggingCheckbox->setChecked(debugLoggingState());
    refreshPrinterMenu();
}

void Kestrova_Diagnostic_UtilityAppDelegate::_registerForPrinterNotifications()
{
    int fd = -1;
    int token = -1;
    if (GWNotifyRegisterFileDescriptor(kPrintersChanged, &fd, 0, &token) != kGWNotifyStatusOK) {
        GWLog(kGWLogLevelError, nullptr, "could not register for %@", kPrintersChanged);
        return;
    }
    _printersChangedToken = token;
    _notifyDescriptor = fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _readPrinterNotifications(); });
}

void Kestrova_Diagnostic_UtilityAppDelegate::_readPrinterNotifications()
{
    bool changed = false;
    for (;;) {
        unsigned char bytes[4];
        ssize_t n = ::read(_notifyDescriptor, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof bytes)) {
            break;
        }
        int token = static_cast<int>((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                     (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]));
        changed = changed || token == _printersChangedToken;
    }
    if (changed) {
        printerStatusChanged();
        refreshPrinterMenu();
    }
}

void Kestrova_Diagnostic_UtilityAppDelegate::refreshPrinterMenu()
{
    std::string previous;
    if (auto selected = selectedPrinter()) {
        if (auto name = selected->objectForKey("Name")) {
            previous = name->stringValue().value_or("");
        }
    }
    std::string error;
    auto printers = GWPrinters::destinations(KVProductPaths::virtualPrinterScheme(), &error);
    if (!error.empty()) {
        GWLog(kGWLogLevelError, nullptr, "could not list the printers: %@", error);
    }

    QSignalBlocker quiet(printerMenuButton);
    printerMenuButton->clear();
    int selection = 0;
    for (const auto& printer : printers) {
        GWPlist item = GWPlist::dictionary();
        item.setObject("Name", GWPlist::string(printer.name));
        item.setObject("Published", GWPlist::integer(printer.shared ? 1 : 0));
        item.setObject("IsVirtual", GWPlist::boolean(printer.isVirtual));
        if (printer.name == previous) {
            selection = printerMenuButton->count();
        }
        printerMenuButton->addItem(QString::fromStdString(printer.displayName), QVariant::fromValue(item));
    }
    if (printers.empty()) {
        printerMenuButton->addItem(QStringLiteral("No Printers"));
    }
    printerMenuButton->setEnabled(!printers.empty());
    printerMenuButton->setCurrentIndex(selection);
    refreshPrintTestButtons();
}

std::optional<GWPlist> Kestrova_Diagnostic_UtilityAppDelegate::selectedPrinter() const
{
    QVariant data = printerMenuButton->currentData();
    if (!data.canConvert<GWPlist>()) {
        return std::nullopt;
    }
    GWPlist printer = data.value<GWPlist>();
    if (!printer.isDictionary()) {
        return std::nullopt;
    }
    return printer;
}

void Kestrova_Diagnostic_UtilityAppDelegate::refreshPrintTestButtons()
{
    sendTestPageDirectButton->setEnabled(false);
    sendTestPageThroughKestrovaButton->setEnabled(false);
    auto printer = selectedPrinter();
    if (!printer) {
        return;
    }
    const GWPlist* published = printer->objectForKey("Published");
    if (published == nullptr || GWUserDefaults::integerValue(*published) == 0) {
        return;
    }
    const GWPlist* isVirtual = printer->objectForKey("IsVirtual");
    if (isVirtual == nullptr || !GWUserDefaults::boolValue(*isVirtual)) {
        sendTestPageDirectButton->setEnabled(true);
    }
    sendTestPageThroughKestrovaButton->setEnabled(true);
}

void Kestrova_Diagnostic_UtilityAppDelegate::sendTestPageDirectButtonHit()
{
    auto selected = selectedPrinter();
    if (!selected) {
        return;
    }
    const GWPlist* name = selected->objectForKey("Name");
    std::optional<GWPrinter> printer;
    if (name != nullptr && name->stringValue()) {
        printer = GWPrinters::printerNamed(*name->stringValue());
    }
    if (!printer) {
        GWLog(kGWLogLevelError, nullptr, kPrinterNotFound);
        return;
    }
    auto page = GWEnvironment::mainBundle()->pathForResource("KestrovaTestPage", "pdf");
    if (!page) {
        GWLog(kGWLogLevelError, nullptr, "the test page KestrovaTestPage.pdf is missing from %@",
              GWEnvironment::mainBundle()->resourcePath());
        return;
    }
    std::string error;
    auto job = GWPrinters::printFile(printer->name, *page, "Kestrova Test Page", GWPrinters::pageFittingOptions(),
                                     &error);
    if (!job) {
        GWLog(kGWLogLevelError, nullptr, "could not print the test page to %@: %@", printer->name, error);
        _showTestPageStatus("The test page could not be sent to " + printer->displayName + ": " + error);
        return;
    }
    GWLog(kGWLogLevelInfo, nullptr, "sent the test page to %@ as job %d", printer->name, *job);
    _followTestPage(*job, printer->name, printer->displayName);
}

std::string Kestrova_Diagnostic_UtilityAppDelegate::testPageStatus() const
{
    return testPageStatusLabel->text().toStdString();
}

void Kestrova_Diagnostic_UtilityAppDelegate::_showTestPageStatus(const std::string& text, const std::string& detail)
{
    testPageStatusLabel->setText(QString::fromStdString(text));
    testPageStatusLabel->setToolTip(QString::fromStdString(detail));
    testPageStatusLabel->setVisible(true);
    // The window grows to give the line (wrapped at its width) the height it
    // needs; a top-level window does not follow a label's height for width
    // by itself.
    QWidget* central = _window ? _window->centralWidget() : nullptr;
    if (central == nullptr || central->layout() == nullptr) {
        return;
    }
    // The new text's size reaches the layouts through posted requests.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    int needed = central->layout()->totalHeightForWidth(central->width());
    if (needed > central->height()) {
        _window->resize(_window->width(), _window->height() + needed - central->height());
    }
}

// The job is asked after on a thread of its own, through a connection made
// here (the client library keeps the server setting per thread); what it
// learns comes back to the main thread as queued calls, which Qt drops once
// this object is gone.
void Kestrova_Diagnostic_UtilityAppDelegate::_followTestPage(int jobId, const std::string& queue,
                                                             const std::string& printerTitle)
{
    _stopFollowingTestPage();
    _lastTestPageReport.reset();
    auto transport = std::make_shared<GWIPPTransport>();
    auto follower = std::make_shared<KVPrintJobFollower>(
        jobId, transport->jobURI(jobId), GWIPPTransport::userName(),
        [transport](std::span<const uint8_t> request, std::string* error) {
            return transport->post("/jobs/", request, error);
        });
    _follower = follower;
    _followTransport = transport;
    std::string prefix = testPageStatusPrefix(jobId, printerTitle);
    _showTestPageStatus(prefix + "sent");

    _followThread = std::thread([this, follower, queue, printerTitle, prefix] {
        auto report = follower->follow([this, follower, prefix](const KVPrintJobStatus& status) {
            std::string reasons = status.reasonsText();
            std::string text = prefix + status.stateName() + (reasons.empty() ? "" : " (" + reasons + ")");
            QMetaObject::invokeMethod(
                this,
                [this, follower, text, message = status.message()] {
                    if (follower == _follower) {
                        _showTestPageStatus(text, message);
                    }
                },
                Qt::QueuedConnection);
        });
        QMetaObject::invokeMethod(
            this,
            [this, follower, queue, printerTitle, report] { _testPageFollowed(follower, queue, printerTitle, report); },
            Qt::QueuedConnection);
    });
}

void Kestrova_Diagnostic_UtilityAppDelegate::_stopFollowingTestPage()
{
    if (_follower) {
        _follower->stop();
    }
    if (_followTransport) {
        _followTransport->cancel();
    }
    if (_followThread.joinable()) {
        _followThread.join();
    }
    _follower.reset();
    _followTransport.reset();
}

void Kestrova_Diagnostic_UtilityAppDelegate::_testPageFollowed(const std::shared_ptr<KVPrintJobFollower>& follower,
                                                               const std::string& queue,
                                                               const std::string& printerTitle,
                                                               const KVPrintJobFollower::Report& report)
{
    // A follow that a newer test page replaced has nothing more to say.
    if (follower != _follower) {
        return;
    }
    if (_followThread.joinable()) {
        _followThread.join();
    }
    _follower.reset();
    _followTransport.reset();
    _lastTestPageReport = report;
    std::string summary = report.summary();
    // A page that did not print says why, in the printer's words, where the
    // printer said anything.
    std::string message = report.status.message().empty() ? "" : ": " + report.status.message();
    _showTestPageStatus(testPageStatusPrefix(report.jobId, printerTitle) + summary +
                            (report.isSuccess() ? "" : message),
                        report.status.message());
    if (report.isSuccess()) {
        GWLog(kGWLogLevelInfo, nullptr, "test page job %d on %@: %@%@", report.jobId, queue, summary, message);
    } else {
        GWLog(kGWLogLevelError, nullptr, "test page job %d on %@: %@%@", report.jobId, queue, summary, message);
    }
    emit testPageFollowEnded();
}

void Kestrova_Diagnostic_UtilityAppDelegate::sendTestPageThroughKestrovaButtonHit()
{
    auto selected = selectedPrinter();
    if (!selected) {
        return;
    }
    auto page = GWEnvironment::mainBundle()->pathForResource("KestrovaTestPage", "pdf");
    GWPlist request = GWPlist::dictionary();
    request.setObject("printer", *selected);
    request.setObject("filePath", GWPlist::string(page.value_or("")));
    _lastTestPageRequest = request;
    // No transport to the product's printing service exists yet; the request
    // is logged so support can see what would have been sent.
    GWLog(kGWLogLevelInfo, nullptr, "test page request through Kestrova: {printer = %@; filePath = %@}",
          describePrinter(*selected), page.value_or(""));
}
