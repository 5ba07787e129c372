/*
 * Fills the printer menu from CUPS, keeps the test page buttons and the status line in step with
 * the selected queue, and sends a test page straight to a printer or logs the request meant for
 * Kestrova. Window activation, CUPS events and a posted notification all lead to
 * refreshPrinterMenu(), which stores a small dictionary in each printer's menu entry; the buttons,
 * the status line and both senders read the selection back from there. A direct send starts a
 * thread that follows the job and reports through queued calls. Those calls count only while their
 * follower is still the current one.
 */
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include "GWBundle.h"
#include "GWEnvironment.h"
#include "GWIPPTransport.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWPrinterEvents.h"
#include "GWPrinters.h"
#include "GWUserDefaults.h"
#include "KVProductPaths.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSocketNotifier>

#include <cerrno>
#include <functional>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

// --- printers and the test page ---------------------------------------------

namespace {

constexpr const char* kPrintersChanged = "KestrovaPrintersChanged";
constexpr const char* kPrinterNotFound = "error: couldn't find NSPrinter matching target printer name";

// Builds one line for the log, such as "{Name = Office; Published = 1; IsVirtual = 0}". A missing
// name, or one that is not a string, reads "(none)", and the two flags fall back to 0.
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

constexpr const char* kNoPrinters = "No Printers";
constexpr const char* kSchedulerNotRunning = "CUPS Not Running";

// A missing key and a value that is not a string both give an empty string, so a caller cannot
// tell them from an empty entry.
std::string stringForKey(const GWPlist& dictionary, const char* key)
{
    const GWPlist* value = dictionary.objectForKey(key);
    return value != nullptr ? value->stringValue().value_or("") : std::string();
}

// The scheduler's words for the job, and what the printer said, for the
// status line's tooltip.
std::string schedulerDetail(const KVPrintJobStatus& status)
{
    const std::string& message = status.message();
    return status.schedulerText() + (message.empty() ? "" : "\n" + message);
}

// Refreshes the printer menu whenever the window becomes active: a printer
// added or removed in the system's settings meanwhile then shows when the
// user comes back.
class KVWindowActivationWatcher : public QObject {
public:
    // The watched object is also the parent, so Qt deletes the watcher together with the window.
    // The callback has to stay valid for that long.
    KVWindowActivationWatcher(QObject* watched, std::function<void()> activated)
        : QObject(watched), _activated(std::move(activated))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The comparison with parent() limits the callback to the window itself, should the filter
        // ever be installed on another object too.
        if (event->type() == QEvent::WindowActivate && watched == parent()) {
            _activated();
        }
        // Returning false lets the event go on to the window; the watcher only listens.
        return false;
    }

private:
    std::function<void()> _activated;
};

}  // namespace

void Kestrova_Diagnostic_UtilityAppDelegate::_registerForPrinterNotifications()
{
    // CUPS's own events, and the window coming back to the front, read the
    // printer list again besides the other processes' notification.
    if (_window && _activationWatcher == nullptr) {
        _activationWatcher = new KVWindowActivationWatcher(_window, [this] { refreshPrinterMenu(); });
    }
    if (!_printerEvents) {
        // The callback posts a queued call instead of refreshing directly, so the menu is touched
        // from this object's thread whichever thread the event arrives on.
        _printerEvents = std::make_shared<GWPrinterEvents>([this] {
            QMetaObject::invokeMethod(this, [this] { refreshPrinterMenu(); }, Qt::QueuedConnection);
        });
        _printerEvents->start();
    }
    int fd = -1;
    int token = -1;
    // A failure here costs only this one source: window activation and CUPS's events, set up
    // above, still refresh the menu.
    if (GWNotifyRegisterFileDescriptor(kPrintersChanged, &fd, 0, &token) != kGWNotifyStatusOK) {
        GWLog(kGWLogLevelError, nullptr, "could not register for %@", kPrintersChanged);
        return;
    }
    _printersChangedToken = token;
    // The descriptor has to be non-blocking before the notifier uses it:
    // _readPrinterNotifications() reads until nothing is left, and on a blocking descriptor that
    // last read would freeze the window.
    _notifyDescriptor = fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _readPrinterNotifications(); });
}

// Drains the descriptor first and acts once afterwards, so several notifications that arrive
// together cost a single refresh.
void Kestrova_Diagnostic_UtilityAppDelegate::_readPrinterNotifications()
{
    bool changed = false;
    // Each read takes one datagram; a short one, or none left, ends the
    // reading. The descriptor functions read on until the buffer is full,
    // which would join a short datagram to the next.
    for (;;) {
        unsigned char bytes[4];
        ssize_t n = ::read(_notifyDescriptor, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof bytes)) {
            break;
        }
        // The token arrives with its highest byte first: 00 00 01 02 gives 258. The casts to
        // uint32_t keep the shift by 24 out of signed int, which a byte of 0x80 or more would
        // overflow.
        int token = static_cast<int>((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                     (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]));
        // Other tokens are read and dropped, and a match found earlier in the loop is kept.
        changed = changed || token == _printersChangedToken;
    }
    if (changed) {
        printerStatusChanged();
        refreshPrinterMenu();
    }
}

void Kestrova_Diagnostic_UtilityAppDelegate::refreshPrinterMenu()
{
    // The name is taken before the menu is cleared, because the selection is stored nowhere but in
    // the menu's own entries.
    std::string previous;
    if (auto selected = selectedPrinter()) {
        if (auto name = selected->objectForKey("Name")) {
            previous = name->stringValue().value_or("");
        }
    }
    std::string error;
    bool unreachable = false;
    auto printers = GWPrinters::destinations(KVProductPaths::virtualPrinterScheme(), &error, &unreachable);
    // A failure that repeats with the same text is logged once, although every window activation
    // lists the printers again. A listing without an error empties the remembered text, so the
    // same failure is logged anew if it returns later.
    if (!error.empty() && error != _printerListFailure) {
        GWLog(kGWLogLevelError, nullptr, "could not list the printers: %@", error);
    }
    // Both values are stored before the menu is rebuilt, because the status line, refreshed at the
    // end of this method, uses them to explain an empty menu.
    _printerListFailure = error;
    _schedulerUnreachable = unreachable;

    // Clearing and filling the menu changes its current index several times. With its signals
    // blocked nobody reacts to a half-filled menu, which is also why the buttons are refreshed by
    // hand at the end.
    QSignalBlocker quiet(printerMenuButton);
    printerMenuButton->clear();
    // The queue chosen before stays chosen; a first fill, or one whose
    // queue went away, starts at CUPS's default printer.
    std::optional<int> kept;
    int selection = 0;
    for (const auto& printer : printers) {
        GWPlist item = GWPlist::dictionary();
        item.setObject("Name", GWPlist::string(printer.name));
        item.setObject("Published", GWPlist::integer(printer.shared ? 1 : 0));
        item.setObject("IsVirtual", GWPlist::boolean(printer.isVirtual));
        if (printer.name == previous) {
            // The entry is added further down, so the count at this point is the index it will
            // get: with two entries in the menu, this one becomes index 2.
            kept = printerMenuButton->count();
        }
        if (printer.isDefault) {
            selection = printerMenuButton->count();
        }
        printerMenuButton->addItem(QString::fromStdString(printer.displayName), QVariant::fromValue(item));
    }
    if (printers.empty()) {
        // This entry carries no dictionary, so selectedPrinter() finds no printer in it and both
        // test buttons stay off.
        printerMenuButton->addItem(QString::fromUtf8(unreachable ? kSchedulerNotRunning : kNoPrinters));
    }
    printerMenuButton->setEnabled(!printers.empty());
    // The earlier queue wins over the default. With the default at 0 and the earlier queue at 2
    // the menu shows 2; if that queue is gone it shows 0. Without a default the first entry is
    // taken.
    printerMenuButton->setCurrentIndex(kept.value_or(selection));
    refreshPrintTestButtons();
}

bool Kestrova_Diagnostic_UtilityAppDelegate::isSubscribedToPrinterEvents() const
{
    // Before _registerForPrinterNotifications() has made the events object the answer is false.
    return _printerEvents && _printerEvents->isSubscribed();
}

// Gives nothing for an empty menu or for the placeholder entry, so callers need this one check to
// know that a real printer is selected.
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
    // Both buttons start off and are only switched on below. A queue that is not published leaves
    // both off, a published virtual one gets only the way through Kestrova, and another published
    // one gets both.
    sendTestPageDirectButton->setEnabled(false);
    sendTestPageThroughKestrovaButton->setEnabled(false);
    auto printer = selectedPrinter();
    const GWPlist* published = printer ? printer->objectForKey("Published") : nullptr;
    if (published != nullptr && GWUserDefaults::integerValue(*published) != 0) {
        const GWPlist* isVirtual = printer->objectForKey("IsVirtual");
        // An entry without the flag counts as a real printer. _refreshTestPageStatus() and
        // sendTestPageThroughKestrovaButtonHit() read it the same way, and the three have to
        // agree.
        if (isVirtual == nullptr || !GWUserDefaults::boolValue(*isVirtual)) {
            sendTestPageDirectButton->setEnabled(true);
        }
        sendTestPageThroughKestrovaButton->setEnabled(true);
    }
    _refreshTestPageStatus();
}

// The first case that fits wins: no printer to select, a remembered test result for this queue,
// the reason why a button is off, and otherwise an empty line.
void Kestrova_Diagnostic_UtilityAppDelegate::_refreshTestPageStatus()
{
    auto printer = selectedPrinter();
    if (!printer) {
        if (_schedulerUnreachable) {
            _showTestPageStatus("CUPS is not running, so no printers can be listed. Start CUPS, then come back to "
                                "this window to see its printers.",
                                _printerListFailure);
        } else if (!_printerListFailure.empty()) {
            _showTestPageStatus("CUPS did not list its printers: " + _printerListFailure + ".");
        } else {
            _showTestPageStatus("CUPS has no printers. Add a printer in the system's printer settings, then come "
                                "back to this window to test it.");
        }
        return;
    }
    std::string queue = stringForKey(*printer, "Name");
    // The result belongs to a queue, not to the menu's position. After a test on A, choosing B
    // shows what applies to B, and going back to A shows the result again. It also takes
    // precedence over the hint that a queue is not shared.
    if (_testPageLine && _testPageLine->queue == queue) {
        _showTestPageStatus(_testPageLine->text, _testPageLine->detail);
        return;
    }
    std::string title = printerMenuButton->currentText().toStdString();
    const GWPlist* published = printer->objectForKey("Published");
    const GWPlist* isVirtual = printer->objectForKey("IsVirtual");
    if (published == nullptr || GWUserDefaults::integerValue(*published) == 0) {
        _showTestPageStatus(title + " is not shared, so Kestrova cannot print to it and no test page can be sent. "
                                    "Share it in the system's printer settings to test it.");
    } else if (isVirtual != nullptr && GWUserDefaults::boolValue(*isVirtual)) {
        _showTestPageStatus(title + " is one of Kestrova's virtual printers: a test page can only go to it through "
                                    "Kestrova.");
    } else {
        _showTestPageStatus({});
    }
}

void Kestrova_Diagnostic_UtilityAppDelegate::_setTestPageLine(const std::string& queue, const std::string& text,
                                                              const std::string& detail)
{
    // One result is remembered at a time, so a new one replaces that of any other queue. If its
    // queue is not the selected one, it is stored now and shown once that queue is chosen.
    _testPageLine = TestPageLine{queue, text, detail};
    _refreshTestPageStatus();
}

void Kestrova_Diagnostic_UtilityAppDelegate::sendTestPageDirectButtonHit()
{
    auto selected = selectedPrinter();
    if (!selected) {
        return;
    }
    std::string queue = stringForKey(*selected, "Name");
    std::string title = printerMenuButton->currentText().toStdString();
    std::string error;
    bool unreachable = false;
    // The menu may be older than CUPS's present state, so the queue is looked up again before
    // anything is sent.
    std::optional<GWPrinter> printer = GWPrinters::printerNamed(queue, {}, &error, &unreachable);
    if (!printer) {
        GWLog(kGWLogLevelError, nullptr, kPrinterNotFound);
        if (unreachable) {
            // The menu is not read again in this case, so the queue stays selected and the line
            // tied to it is visible.
            _setTestPageLine(queue, "CUPS is not running, so no test page could be sent to " + title + ".", error);
            return;
        }
        // The menu is read again so that it no longer offers the queue; the
        // line then stays with the printer selected instead, until another
        // is chosen or tested.
        refreshPrinterMenu();
        auto instead = selectedPrinter();
        // If no printer is left, the refresh above has already put the reason in the status line.
        if (instead) {
            _setTestPageLine(stringForKey(*instead, "Name"),
                             title + " is no longer set up in CUPS, so no test page was sent. The printer list has "
                                     "been read again.",
                             error);
        }
        return;
    }
    auto page = GWEnvironment::mainBundle()->pathForResource("KestrovaTestPage", "pdf");
    if (!page) {
        GWLog(kGWLogLevelError, nullptr, "the test page KestrovaTestPage.pdf is missing from %@",
              GWEnvironment::mainBundle()->resourcePath());
        _setTestPageLine(queue, "The test page is missing from this utility's installation, so nothing was sent.");
        return;
    }
    // The lookup shares this string, and anything left in it would end up in the message about a
    // failed print.
    error.clear();
    auto job = GWPrinters::printFile(printer->name, *page, "Kestrova Test Page", GWPrinters::pageFittingOptions(),
                                     &error);
    if (!job) {
        GWLog(kGWLogLevelError, nullptr, "could not print the test page to %@: %@", printer->name, error);
        // The full stop is added only where the error lacks one: "timed out" becomes "timed out.",
        // while "Access denied." stays as it is.
        _setTestPageLine(queue, "The test page could not be sent to " + printer->displayName + ": " + error +
                                    (error.empty() || error.back() == '.' ? "" : "."));
        return;
    }
    GWLog(kGWLogLevelInfo, nullptr, "sent the test page to %@ as job %d", printer->name, *job);
    _followTestPage(*job, printer->name, printer->displayName);
}

std::string Kestrova_Diagnostic_UtilityAppDelegate::testPageStatus() const
{
    // isHidden() is true only for a label that was itself hidden, so the text can be read even
    // while the window is not on screen; isVisible() would be false then.
    return testPageStatusLabel->isHidden() ? std::string() : testPageStatusLabel->text().toStdString();
}

std::string Kestrova_Diagnostic_UtilityAppDelegate::testPageStatusDetail() const
{
    return testPageStatusLabel->isHidden() ? std::string() : testPageStatusLabel->toolTip().toStdString();
}

void Kestrova_Diagnostic_UtilityAppDelegate::_showTestPageStatus(const std::string& text, const std::string& detail)
{
    testPageStatusLabel->setText(QString::fromStdString(text));
    testPageStatusLabel->setToolTip(QString::fromStdString(detail));
    // An empty text hides the label altogether, and testPageStatus() then reports an empty string.
    testPageStatusLabel->setVisible(!text.empty());
    if (text.empty()) {
        return;
    }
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
    // The window only ever grows here. If the contents are 300 high and need 340, the window
    // becomes 40 higher; a shorter text later leaves its size alone.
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
    // The earlier follow has to be joined before _followThread is assigned below, because
    // assigning to a std::thread that is still joinable ends the program.
    _stopFollowingTestPage();
    // While the new job is followed, no report of the previous one can be mistaken for its result.
    _lastTestPageReport.reset();
    // The transport is shared: the follower posts through it on the thread, while the member lets
    // _stopFollowingTestPage() cancel it from outside.
    auto transport = std::make_shared<GWIPPTransport>();
    auto follower = std::make_shared<KVPrintJobFollower>(
        jobId, transport->jobURI(jobId), GWIPPTransport::userName(),
        [transport](std::span<const uint8_t> request, std::string* error) {
            return transport->post("/jobs/", request, error);
        });
    // These are set before the thread starts, since the queued calls compare their follower with
    // _follower to see whether they still count.
    _follower = follower;
    _followTransport = transport;
    _setTestPageLine(queue, KVPrintJobStatus().sentence(jobId, printerTitle));

    _followThread = std::thread([this, follower, jobId, queue, printerTitle] {
        auto report = follower->follow([this, follower, jobId, queue, printerTitle](const KVPrintJobStatus& status) {
            // A final state is shown by the follow's end, with the report's
            // own sentence.
            if (status.isFinal()) {
                return;
            }
            // The sentence and the detail are made on the follow's thread and travel by value, so
            // the queued call does not depend on the status object, which may be gone by then.
            QMetaObject::invokeMethod(
                this,
                [this, follower, queue, text = status.sentence(jobId, printerTitle),
                 detail = schedulerDetail(status)] {
                    // A call already queued when a newer test page started is still delivered;
                    // this comparison keeps it from overwriting the newer line.
                    if (follower == _follower) {
                        _setTestPageLine(queue, text, detail);
                    }
                },
                Qt::QueuedConnection);
        });
        // This is posted after follow() has returned, so it is handled after the status calls
        // queued before it. It is posted for a stopped follow too, and _testPageFollowed() then
        // turns it away.
        QMetaObject::invokeMethod(
            this,
            [this, follower, queue, printerTitle, report] { _testPageFollowed(follower, queue, printerTitle, report); },
            Qt::QueuedConnection);
    });
}

// Stopping and cancelling come before the join, which waits until the thread's function has
// returned. Without a follow each step is skipped, so it may be called at any time from this
// object's thread; from the follow's own thread the join would wait for itself.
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
    // The thread posted this call as its last step, so the join has next to nothing to wait for.
    if (_followThread.joinable()) {
        _followThread.join();
    }
    // The follower parameter refers to the queued call's own copy, not to this member, so it stays
    // valid after the reset.
    _follower.reset();
    _followTransport.reset();
    _lastTestPageReport = report;
    std::string summary = report.summary();
    // A page that did not print says why, in the printer's words, where the
    // printer said anything.
    std::string message = report.status.message().empty() ? "" : ": " + report.status.message();
    std::string detail = report.status.jobState == 0 ? summary : schedulerDetail(report.status);
    _setTestPageLine(queue, report.sentence(printerTitle), detail);
    if (report.isSuccess()) {
        GWLog(kGWLogLevelInfo, nullptr, "test page job %d on %@: %@%@", report.jobId, queue, summary, message);
    } else {
        GWLog(kGWLogLevelError, nullptr, "test page job %d on %@: %@%@", report.jobId, queue, summary, message);
    }
    // Emitted last, so that a listener finds the report and the status line already in place.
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
    // A missing page gives an empty path here. The request is still kept and logged, and the gap
    // shows in the log line.
    request.setObject("filePath", GWPlist::string(page.value_or("")));
    _lastTestPageRequest = request;
    // No transport to the product's printing service exists yet; the request
    // is logged so support can see what would have been sent, and the user
    // is told that nothing was printed.
    GWLog(kGWLogLevelInfo, nullptr, "test page request through Kestrova: {printer = %@; filePath = %@}",
          describePrinter(*selected), page.value_or(""));
    std::string title = printerMenuButton->currentText().toStdString();
    const GWPlist* isVirtual = selected->objectForKey("IsVirtual");
    // The hint about printing directly is left out for a virtual printer, because
    // refreshPrintTestButtons() keeps that button off for it.
    bool direct = isVirtual == nullptr || !GWUserDefaults::boolValue(*isVirtual);
    _setTestPageLine(stringForKey(*selected, "Name"),
                     "Nothing was printed: this utility cannot hand a test page to Kestrova yet. The request for " +
                         title + " was written to the log for customer support." +
                         (direct ? " Print Directly tests the printer itself." : ""));
}
