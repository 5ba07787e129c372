/*
 * Keeps the printer menu up to date and sends test pages to the selected printer. A notification
 * descriptor wakes the main thread, which drains it and rebuilds the menu; each menu item carries
 * a dictionary that the test buttons and their handlers read back through selectedPrinter. A
 * directly printed page is then followed on a thread of its own, and its progress returns as
 * queued calls. The shared pointer in _follower tells the current follow from older ones, so it is
 * compared before a queued result is used.
 */
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include "GWBundle.h"
#include "GWEnvironment.h"
#include "GWIPPTransport.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWPrinters.h"
#include "GWUserDefaults.h"
#include "KVProductPaths.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

// --- printers and the test page ---------------------------------------------

namespace {

constexpr const char* kPrintersChanged = "KestrovaPrintersChanged";
constexpr const char* kPrinterNotFound = "error: couldn't find NSPrinter matching target printer name";

// A field that is missing or of another type prints a default rather than failing, so an empty
// dictionary gives {Name = (none); Published = 0; IsVirtual = 0}.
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

// If the registration fails, the menu still works but no longer refreshes by itself on a printer
// change.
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
    // The descriptor has to be non-blocking by now: the reader loops until nothing is left, and on
    // a blocking one that last read would freeze the main thread.
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _readPrinterNotifications(); });
}

void Kestrova_Diagnostic_UtilityAppDelegate::_readPrinterNotifications()
{
    bool changed = false;
    // Each read takes one datagram; a short one, or none left, ends the
    // reading. The descriptor functions read on until the buffer is full,
    // which would join a short datagram to the next.
    for (;;) {
        unsigned char bytes[4];
        ssize_t n = ::read(_notifyDescriptor, bytes, sizeof bytes);
        // A signal can interrupt the read before any data arrives; that is not the end of the
        // queue, so it tries again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof bytes)) {
            break;
        }
        // The token arrives with its highest byte first: the bytes 0, 0, 1, 2 make 258. The casts
        // come before the shifts so that a high first byte does not overflow a signed int.
        int token = static_cast<int>((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                     (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]));
        // Several notices waiting together lead to a single refresh, and tokens of other
        // registrations are ignored.
        changed = changed || token == _printersChangedToken;
    }
    if (changed) {
        printerStatusChanged();
        refreshPrinterMenu();
    }
}

// Rebuilds the menu while keeping the choice by printer name, since positions can shift between
// two listings. If that printer is gone, the first entry is selected.
void Kestrova_Diagnostic_UtilityAppDelegate::refreshPrinterMenu()
{
    // The name has to be taken before the menu is cleared, because the selection lives in the
    // item's data.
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

    // Clearing and filling the menu would otherwise emit a selection change at each step. With the
    // signals held back, the test buttons have to be refreshed by hand at the end.
    QSignalBlocker quiet(printerMenuButton);
    printerMenuButton->clear();
    int selection = 0;
    for (const auto& printer : printers) {
        GWPlist item = GWPlist::dictionary();
        item.setObject("Name", GWPlist::string(printer.name));
        item.setObject("Published", GWPlist::integer(printer.shared ? 1 : 0));
        item.setObject("IsVirtual", GWPlist::boolean(printer.isVirtual));
        if (printer.name == previous) {
            // The count before adding is the index the new item will get: with two items present,
            // the third gets index 2.
            selection = printerMenuButton->count();
        }
        printerMenuButton->addItem(QString::fromStdString(printer.displayName), QVariant::fromValue(item));
    }
    if (printers.empty()) {
        // This entry carries no data, so selectedPrinter returns nothing for it and both test
        // buttons stay off.
        printerMenuButton->addItem(QStringLiteral("No Printers"));
    }
    printerMenuButton->setEnabled(!printers.empty());
    printerMenuButton->setCurrentIndex(selection);
    refreshPrintTestButtons();
}

// Returns nothing for an empty menu, for the entry without data and for data that is not a
// dictionary, so callers need only one check.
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

// Both buttons start disabled, so every early return leaves them off. An unpublished printer gets
// neither, a published virtual one only the button through Kestrova, and any other published one
// both.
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

// Prints the bundled page on the selected queue and follows the job. The menu's data is a
// snapshot, so the printer is looked up again by name before anything is sent.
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
    // An empty result means no job exists, so there is nothing to follow and the status line gets
    // the error instead.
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

// The detail goes into the tooltip, and an empty detail clears the one left by the previous
// status.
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
    // The window only grows, by exactly what the content lacks: with 340 needed, 300 present and a
    // window 330 high, it becomes 370 high.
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
    // The earlier follow has to be over first, because assigning to _followThread while it is
    // joinable would terminate the program.
    _stopFollowingTestPage();
    _lastTestPageReport.reset();
    // Transport and follower are shared between this object and the thread. The members are there
    // to stop them, and the captured copies keep them alive as long as the thread uses them.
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

    // Everything the thread needs is captured by value. The status callback runs on this thread
    // too, so it only builds the text and leaves the label to the queued call.
    _followThread = std::thread([this, follower, queue, printerTitle, prefix] {
        auto report = follower->follow([this, follower, prefix](const KVPrintJobStatus& status) {
            std::string reasons = status.reasonsText();
            std::string text = prefix + status.stateName() + (reasons.empty() ? "" : " (" + reasons + ")");
            QMetaObject::invokeMethod(
                this,
                [this, follower, text, message = status.message()] {
                    // An update can still be waiting in the queue when a newer test page has
                    // started; comparing the followers keeps it from overwriting the newer job's
                    // line.
                    if (follower == _follower) {
                        _showTestPageStatus(text, message);
                    }
                },
                Qt::QueuedConnection);
        });
        // Posted after follow has returned, so it is handled behind the updates this thread queued
        // before.
        QMetaObject::invokeMethod(
            this,
            [this, follower, queue, printerTitle, report] { _testPageFollowed(follower, queue, printerTitle, report); },
            Qt::QueuedConnection);
    });
}

// The order matters: the follower is told to stop, a request under way is cancelled, and only then
// is the thread joined, which might otherwise wait on the network. The join cannot deadlock with
// the main thread, because the thread posts queued calls without waiting for them. With no follow
// running, this does nothing.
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
    // The thread has posted its last call by now, so this join is short.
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
    // On success the visible line leaves the printer's message out, while the tooltip and the log
    // entry still carry it.
    _showTestPageStatus(testPageStatusPrefix(report.jobId, printerTitle) + summary +
                            (report.isSuccess() ? "" : message),
                        report.status.message());
    if (report.isSuccess()) {
        GWLog(kGWLogLevelInfo, nullptr, "test page job %d on %@: %@%@", report.jobId, queue, summary, message);
    } else {
        GWLog(kGWLogLevelError, nullptr, "test page job %d on %@: %@%@", report.jobId, queue, summary, message);
    }
    // Emitted last, so a receiver finds the report and the status line already set.
    emit testPageFollowEnded();
}

// Builds a request with the whole printer dictionary and the page's path and keeps it in
// _lastTestPageRequest. A missing page does not stop it: the path is then an empty string.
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
