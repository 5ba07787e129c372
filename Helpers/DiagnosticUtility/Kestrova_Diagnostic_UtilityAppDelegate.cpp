#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include "GWBundle.h"
#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWPath.h"
#include "GWPrivilegedRun.h"
#include "GWUserDefaults.h"
#include "KVDesktopNotifications.h"

#include "ui_KVDesktopWindow.h"
#include "ui_KVProgressPanel.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>

#include <sstream>
#include <unistd.h>

namespace {

constexpr const char* kElevationCommandKey = "KVElevationCommand";

// Holds the generated layouts so the outlets stay valid for the window's life.
struct Layouts : QObject {
    Ui::KVDesktopWindow window;
    Ui::KVProgressPanel progress;
};

}  // namespace

Kestrova_Diagnostic_UtilityAppDelegate::Kestrova_Diagnostic_UtilityAppDelegate(QObject* parent)
    : QObject(parent), _clock([] { return std::chrono::system_clock::now(); }),
      _revealMailbox(std::make_shared<RevealMailbox>())
{
    _revealMailbox->receiver = this;
}

Kestrova_Diagnostic_UtilityAppDelegate::~Kestrova_Diagnostic_UtilityAppDelegate()
{
    {
        std::lock_guard<std::mutex> hold(_revealMailbox->lock);
        _revealMailbox->receiver = nullptr;
    }
    // A collection still running is hung up and waited for; what it staged
    // goes, since nobody is left to move it.
    if (_worker.joinable()) {
        _cancelRequested = true;
        _worker.join();
    }
    _removeStagingFolder();
    _stopDebugLoggingSwitch();
    // The window and the panel go below; events of their destruction are
    // not this object's to judge.
    if (_window) {
        _window->removeEventFilter(this);
    }
    if (progressPanel != nullptr) {
        progressPanel->removeEventFilter(this);
    }
    for (QObject* box : {static_cast<QObject*>(kestrovaLoggingCheckbox), static_cast<QObject*>(includeJobDataCheckbox)}) {
        if (box != nullptr) {
            box->removeEventFilter(this);
        }
    }
    _stopFollowingTestPage();
    if (_printersChangedToken >= 0) {
        GWNotifyCancel(_printersChangedToken);
    }
    delete progressPanel;
    delete _window;
}

void Kestrova_Diagnostic_UtilityAppDelegate::loadWindow()
{
    auto layouts = std::make_unique<Layouts>();
    auto* window = new QMainWindow;
    layouts->window.setupUi(window);
    // The busy indicator's room is kept while it is hidden, so the window
    // does not jump when a logging switch starts.
    QSizePolicy busyPolicy = layouts->window.loggingBusyIndicator->sizePolicy();
    busyPolicy.setRetainSizeWhenHidden(true);
    layouts->window.loggingBusyIndicator->setSizePolicy(busyPolicy);
    auto* panel = new QDialog(window);
    layouts->progress.setupUi(panel);
    // The panel belongs to the window like a sheet: modal for it alone, and
    // not closable while the collection runs.
    panel->setWindowModality(Qt::WindowModal);
    panel->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    panel->installEventFilter(this);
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
    window->installEventFilter(this);
    window->setWindowIcon(applicationIcon());
    // The usual keys of a desktop window, which has no menu bar to carry
    // them: both go through the window's close, so a collection still
    // running is asked about first, and closing the window quits.
    struct Shortcut {
        const char* name;
        QKeySequence::StandardKey standard;
        QKeyCombination key;
    } shortcuts[] = {
        {"closeWindowAction", QKeySequence::Close, Qt::CTRL | Qt::Key_W},
        {"quitAction", QKeySequence::Quit, Qt::CTRL | Qt::Key_Q},
    };
    for (const Shortcut& shortcut : shortcuts) {
        auto* action = new QAction(window);
        action->setObjectName(QString::fromLatin1(shortcut.name));
        QList<QKeySequence> keys = QKeySequence::keyBindings(shortcut.standard);
        if (!keys.contains(QKeySequence(shortcut.key))) {
            keys.prepend(QKeySequence(shortcut.key));
        }
        action->setShortcuts(keys);
        connect(action, &QAction::triggered, window, &QWidget::close);
        window->addAction(action);
    }
    kestrovaLoggingCheckbox = layouts->window.kestrovaLoggingCheckbox;
    includeJobDataCheckbox = layouts->window.includeJobDataCheckbox;
    sendTestPageDirectButton = layouts->window.sendTestPageDirectButton;
    sendTestPageThroughKestrovaButton = layouts->window.sendTestPageThroughKestrovaButton;
    printerMenuButton = layouts->window.printerMenuButton;
    testPageStatusLabel = layouts->window.testPageStatusLabel;
    saveButton = layouts->window.saveButton;
    progressPanel = panel;
    progressBar = layouts->progress.progressBar;
    progressCancelButton = layouts->progress.progressCancelButton;
    loggingBusyIndicator = layouts->window.loggingBusyIndicator;
    // Return toggles a focused check box as Space does (see eventFilter).
    kestrovaLoggingCheckbox->installEventFilter(this);
    includeJobDataCheckbox->installEventFilter(this);

    connect(saveButton, &QPushButton::clicked, this, [this] { saveLogsAs(); });
    connect(progressCancelButton, &QPushButton::clicked, this, [this] { cancelCollection(); });
    // "clicked" only: setting the boxes at start-up must not run their actions.
    connect(kestrovaLoggingCheckbox, &QCheckBox::clicked, this, [this] { toggleKestrovaLoggingCheckbox(); });
    connect(includeJobDataCheckbox, &QCheckBox::clicked, this, [this] { toggleIncludeJobDataCheckbox(); });
    connect(sendTestPageDirectButton, &QPushButton::clicked, this, [this] { sendTestPageDirectButtonHit(); });
    connect(sendTestPageThroughKestrovaButton, &QPushButton::clicked, this,
            [this] { sendTestPageThroughKestrovaButtonHit(); });
    connect(printerMenuButton, &QComboBox::currentIndexChanged, this, [this] { refreshPrintTestButtons(); });
    _uiHolder = std::move(layouts);
}

QIcon Kestrova_Diagnostic_UtilityAppDelegate::applicationIcon()
{
    // The sizes ship as pictures beside the other resources, so the icon
    // needs no image plugin; the desktop's theme is asked only without them.
    QIcon icon;
    auto bundle = GWBundle::mainBundle();
    for (int size : {16, 32, 48, 64, 128, 256}) {
        if (auto path = bundle->pathForResource("kestrova-diag-" + std::to_string(size), "png")) {
            icon.addFile(QString::fromStdString(*path), QSize(size, size));
        }
    }
    if (icon.isNull()) {
        GWLog(kGWLogLevelError, nullptr, "the window's icon is missing from %@; the desktop theme's is used",
              bundle->resourcePath());
        icon = QIcon::fromTheme(QStringLiteral("kestrova-diag"));
    }
    return icon;
}

void Kestrova_Diagnostic_UtilityAppDelegate::_fitMinimumHeight()
{
    // A layout's minimum ignores how high its wrapped labels grow at a
    // width, so the window's minimum would cut the description and a
    // status line of two lines: the minimum height is the layout's height
    // for the width the window has, again after each resize and each
    // change of a label.
    if (!_window || _window->centralWidget() == nullptr || _window->centralWidget()->layout() == nullptr) {
        return;
    }
    int height = _window->centralWidget()->layout()->totalHeightForWidth(_window->width());
    if (height > 0 && height != _window->minimumHeight()) {
        _window->setMinimumHeight(height);
    }
}

// --- start-up and settings -------------------------------------------------

void Kestrova_Diagnostic_UtilityAppDelegate::applicationDidFinishLaunching()
{
    GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
    printerStatusChanged();
    _registerForPrinterNotifications();
    connect(KVDesktopNotifications::defaultCenter(), &KVDesktopNotifications::statusChanged, this,
            [this] { printerStatusChanged(); });
    includeJobDataCheckbox->setChecked(false);
    _showDebugLoggingState(debugLoggingState());
    refreshPrinterMenu();
}

std::string Kestrova_Diagnostic_UtilityAppDelegate::toolPath() const
{
    // A path given through setToolPath() wins. Without one, the result is empty if the running
    // executable's path cannot be found.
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
    // Items without a text value are skipped. An empty list gives an empty command and does not
    // fall back to the default.
    if (value.kind() == GWPlist::Kind::Array) {
        for (const auto& item : value.items()) {
            if (auto text = item.stringValue()) {
                command.push_back(*text);
            }
        }
    } else if (auto text = value.stringValue()) {
        // Splits at white space and knows no quoting: "pkexec --user root" becomes three words. An
        // argument that contains a blank needs the list form.
        std::istringstream words(*text);
        for (std::string word; words >> word;) {
            command.push_back(word);
        }
    } else {
        return GWPrivilegedRun::defaultElevationCommand();
    }
    return command;
}


std::optional<std::string> Kestrova_Diagnostic_UtilityAppDelegate::privilegedRunProblem(
    const GWPrivilegedRun::Outcome& outcome, const std::vector<std::string>& command)
{
    using Refusal = GWPrivilegedRun::Refusal;
    const std::string tool = command.empty() ? std::string() : "\u201C" + command.front() + "\u201D";
    switch (outcome.result) {
    case GWPrivilegedRun::Result::Completed:
    case GWPrivilegedRun::Result::Stopped:
        return std::nullopt;
    case GWPrivilegedRun::Result::LaunchFailed: {
        auto found = command.empty() ? std::nullopt : GWPrivilegedRun::executableInPath(command.front());
        if (!command.empty() && (!found || ::access(found->c_str(), X_OK) != 0)) {
            bool pkexec = GWPath::lastPathComponent(command.front()) == "pkexec";
            return "The elevation command " + tool + " is not installed, so administrator rights could not be "
                   "asked for. " +
                   (pkexec ? "Install the pkexec package, or set KVElevationCommand."
                           : "Install it, or set KVElevationCommand to one that is.");
        }
        return "The privileged run could not be started: " + outcome.reason + ".";
    }
    case GWPrivilegedRun::Result::NotAuthorized:
        break;
    }
    switch (outcome.refusal) {
    case Refusal::NoAgent:
        return std::string("No polkit authentication agent is running in this desktop session, so no password "
                           "could be asked for. Start the desktop's authentication agent and try again.");
    case Refusal::NoAuthority:
        return std::string("The polkit daemon is not running (or the system bus it answers on), so administrator "
                           "rights could not be asked for.");
    case Refusal::AskedOnTerminal:
        return "The elevation command " + tool + " asked for a password on a terminal, which the window does not "
               "have. Start the desktop's polkit authentication agent and try again.";
    case Refusal::Dismissed:
    case Refusal::NotAuthorized:
    case Refusal::None:
        break;
    }
    return std::nullopt;
}
