#include "GWPlatformPaths.h"
#include "KVDesktopSchedulerTest.h"

#include <QCheckBox>
#include <QLabel>

#include <algorithm>
#include <thread>

namespace {

// The jobs ippeveprinter itself holds, each as its "document-format" (or
// "document-format-supplied") value.
std::vector<std::string> printerJobFormats(int port)
{
    std::vector<std::string> formats;
    http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000, nullptr);
    if (http == nullptr) {
        return formats;
    }
    std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    // Without this an IPP printer lists only unfinished jobs, and a quickly printed test page
    // would be missed.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    // cupsDoRequest frees the request itself, so only the response is deleted below.
    ipp_t* response = cupsDoRequest(http, request, "/ipp/print");
    // The response is one flat list of attributes. A job-id opens a new, empty entry and a format
    // that follows fills it; one that came before the first job-id would be dropped. An entry
    // still empty at the end is a job without a known format.
    for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
        const char* name = ippGetName(a);
        if (name != nullptr && std::string(name) == "job-id") {
            formats.emplace_back();
        } else if (name != nullptr && !formats.empty() &&
                   (std::string(name) == "document-format" || std::string(name) == "document-format-supplied")) {
            formats.back() = ippGetString(a, 0, nullptr);
        }
    }
    ippDelete(response);
    httpClose(http);
    return formats;
}

// Stands in for the device of one of the product's virtual queues; nothing
// is ever printed to it here.
constexpr const char* kVirtualBackend = "[ $# -eq 0 ] && exit 0\nexit 1\n";

// The jobs the scheduler has for any user, as lpstat lists them.
std::string schedulerJobs(const KVCupsTestServer& server)
{
    std::string output;
    server.runClient("/usr/bin/lpstat", {"-h", server.serverAddress(), "-W", "all", "-o"}, &output);
    return output;
}

class KVDesktopPrinterTest : public KVDesktopSchedulerTest {
protected:
    void SetUp() override
    {
        server.addBackend("kestrova", kVirtualBackend);
        KVDesktopSchedulerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(server.addIppEvePrinter("FrontDesk")) << server.lastError();
        ASSERT_TRUE(server.addIppEvePrinter("Basement")) << server.lastError();
        ASSERT_NO_FATAL_FAILURE(
            lpadmin({"-p", "FrontDesk", "-D", "Front Desk Printer", "-o", "printer-is-shared=true"}));
        ASSERT_NO_FATAL_FAILURE(lpadmin({"-p", "Basement", "-o", "printer-is-shared=false"}));
        ASSERT_NO_FATAL_FAILURE(lpadmin({"-p", "Relay", "-E", "-v", "kestrova:/relay", "-D", "Kestrova Relay", "-o",
                                         "printer-is-shared=true"}));
        openWindow();
    }

    // What the window does when it comes to the front again.
    void activateWindow()
    {
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(delegate->window(), &activate);
    }

    // The menu item's represented object for a queue; none when not listed.
    std::optional<GWPlist> itemFor(const std::string& name, std::string* title = nullptr)
    {
        // The index is optional: a queue that is not listed gives none and leaves title untouched,
        // which lets callers poll for an item to appear.
        auto index = menuIndex(name);
        if (!index) {
            return std::nullopt;
        }
        QComboBox* menu = delegate->printerMenuButton;
        if (title != nullptr) {
            *title = menu->itemText(*index).toStdString();
        }
        return menu->itemData(*index).value<GWPlist>();
    }
};

TEST_F(KVDesktopPrinterTest, MenuListsTheQueuesWithTheirSharing)
{
    std::string title;
    auto front = itemFor("FrontDesk", &title);
    ASSERT_TRUE(front);
    EXPECT_EQ(title, "Front Desk Printer") << "the menu shows printer-info";
    EXPECT_EQ(front->objectForKey("Published")->integerValue(), 1);
    EXPECT_EQ(front->objectForKey("IsVirtual")->booleanValue(), false);
    auto basement = itemFor("Basement");
    ASSERT_TRUE(basement);
    EXPECT_EQ(basement->objectForKey("Published")->integerValue(), 0);

    // The direct button depends on the selected item: Basement, with Published 0, turns it off,
    // and FrontDesk turns it on again.
    select("Basement");
    EXPECT_FALSE(delegate->sendTestPageDirectButton->isEnabled());
    select("FrontDesk");
    EXPECT_TRUE(delegate->sendTestPageDirectButton->isEnabled());
    EXPECT_TRUE(delegate->sendTestPageThroughKestrovaButton->isEnabled());
}

TEST_F(KVDesktopPrinterTest, PrintersChangedFromAnotherProcessRefreshesTheMenu)
{
    ASSERT_NO_FATAL_FAILURE(lpadmin({"-p", "Basement", "-o", "printer-is-shared=true"}));
    // Selects an item other than the changed one, so that the check at the end shows the selection
    // surviving the refill of the menu.
    select("FrontDesk");
    // Posted by another process of this user.
    std::string output;
    ASSERT_EQ(server.runClient(KV_NOTIFY_POSTER, {"KestrovaPrintersChanged"}, &output), 0) << output;
    // The notice comes from another process, so its effect is waited for and not expected at once.
    // The item is looked up anew each time because a refresh may replace it.
    ASSERT_TRUE(KVPumpUntil([&] {
        auto basement = itemFor("Basement");
        return basement && basement->objectForKey("Published")->integerValue() == 1;
    }));
    auto selected = delegate->selectedPrinter();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->objectForKey("Name")->stringValue(), "FrontDesk") << "the selection is kept";
}

TEST_F(KVDesktopPrinterTest, DirectTestPageReachesThePrinterAsOnePDFJob)
{
    select("FrontDesk");
    delegate->sendTestPageDirectButton->click();
    auto port = server.printerPort("FrontDesk");
    ASSERT_TRUE(port);
    // The printer lists a job as soon as it is created, and its format only
    // once its document has come in.
    auto complete = [](const std::vector<std::string>& formats) {
        // No job at all and a job with an empty format both count as incomplete.
        return !formats.empty() && std::find(formats.begin(), formats.end(), "") == formats.end();
    };
    std::vector<std::string> formats;
    // Up to 600 tries with 100 ms pauses allow about a minute, plus the time the queries take.
    for (int i = 0; i < 600 && !complete(formats); ++i) {
        formats = printerJobFormats(*port);
        if (!complete(formats)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Comparing the whole list also fails if the page arrived as two jobs or in a second format.
    EXPECT_EQ(formats, std::vector<std::string>{"application/pdf"});
}

TEST_F(KVDesktopPrinterTest, UnknownPrinterLogsTheErrorAndPrintsNothing)
{
    const std::string logPath = world.folder() / "log.txt";
    auto log = std::make_unique<KVCapturedLog>(logPath);
    ASSERT_TRUE(log->isOpen());
    // Stands for a queue that vanished after the menu was filled: the server knows no
    // RemovedQueue. Published is 1 because an unshared item would disable the button, and click()
    // does nothing on a disabled button.
    GWPlist gone = GWPlist::dictionary();
    gone.setObject("Name", GWPlist::string("RemovedQueue"));
    gone.setObject("Published", GWPlist::integer(1));
    gone.setObject("IsVirtual", GWPlist::boolean(false));
    delegate->printerMenuButton->addItem("Removed", QVariant::fromValue(gone));
    // addItem appends, so the new item is the last one.
    delegate->printerMenuButton->setCurrentIndex(delegate->printerMenuButton->count() - 1);
    delegate->sendTestPageDirectButton->click();
    // Ends the capture before the log file is read.
    log.reset();
    const std::string logged = KVReadFile(logPath);

    EXPECT_NE(logged.find("ERROR - "), std::string::npos);
    EXPECT_NE(logged.find(": error: couldn't find NSPrinter matching target printer name\n"), std::string::npos)
        << logged;
    std::string output;
    // "-W all" lists finished jobs as well, so empty output means that no job was made and not
    // just that none is waiting.
    server.runClient("/usr/bin/lpstat", {"-h", server.serverAddress(), "-W", "all", "-o"}, &output);
    EXPECT_EQ(output, "");
}

// Each printer the buttons cannot serve says why in the status line; one
// they can serve leaves it empty.
TEST_F(KVDesktopPrinterTest, StatusLineSaysWhyAPrinterCannotBeTested)
{
    struct Case {
        const char* queue;
        bool direct;
        bool through;
        const char* status;
    } cases[] = {
        {"Basement", false, false,
         "Basement is not shared, so Kestrova cannot print to it and no test page can be sent. Share it in the "
         "system's printer settings to test it."},
        {"Relay", false, true,
         "Kestrova Relay is one of Kestrova's virtual printers: a test page can only go to it through Kestrova."},
        {"FrontDesk", true, true, ""},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(select(c.queue));
        EXPECT_EQ(delegate->sendTestPageDirectButton->isEnabled(), c.direct) << c.queue;
        EXPECT_EQ(delegate->sendTestPageThroughKestrovaButton->isEnabled(), c.through) << c.queue;
        EXPECT_EQ(delegate->testPageStatus(), c.status) << c.queue;
        EXPECT_EQ(delegate->testPageStatusLabel->isHidden(), std::string(c.status).empty()) << c.queue;
    }
}

// The request through the product has nowhere to go yet: the line says that
// nothing was printed, and where the direct button can help, that it can.
TEST_F(KVDesktopPrinterTest, PrintThroughKestrovaSaysNothingWasPrinted)
{
    struct Case {
        const char* queue;
        const char* status;
    } cases[] = {
        {"FrontDesk",
         "Nothing was printed: this utility cannot hand a test page to Kestrova yet. The request for Front Desk "
         "Printer was written to the log for customer support. Print Directly tests the printer itself."},
        {"Relay",
         "Nothing was printed: this utility cannot hand a test page to Kestrova yet. The request for Kestrova Relay "
         "was written to the log for customer support."},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(select(c.queue));
        delegate->sendTestPageThroughKestrovaButton->click();
        EXPECT_EQ(delegate->testPageStatus(), c.status) << c.queue;
        ASSERT_TRUE(delegate->lastTestPageRequest());
        EXPECT_EQ(delegate->lastTestPageRequest()->objectForKey("printer")->objectForKey("Name")->stringValue(),
                  c.queue);
    }
    EXPECT_EQ(schedulerJobs(server), "");
}

// The line belongs to the printer it speaks of: another printer chosen
// shows its own, and the job's line comes back with its printer.
TEST_F(KVDesktopPrinterTest, StatusLineFollowsTheSelectedPrinter)
{
    ASSERT_NO_FATAL_FAILURE(select("FrontDesk"));
    delegate->sendTestPageDirectButton->click();
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->lastTestPageReport().has_value(); }, 120.0))
        << delegate->testPageStatus();
    std::string jobLine = delegate->testPageStatus();
    EXPECT_EQ(jobLine, "Job " + std::to_string(delegate->lastTestPageReport()->jobId) +
                           " was printed on Front Desk Printer.");

    ASSERT_NO_FATAL_FAILURE(select("Basement"));
    EXPECT_EQ(delegate->testPageStatus().rfind("Basement is not shared", 0), 0u) << delegate->testPageStatus();
    ASSERT_NO_FATAL_FAILURE(select("Relay"));
    EXPECT_EQ(delegate->testPageStatus().find("Job "), std::string::npos) << delegate->testPageStatus();
    ASSERT_NO_FATAL_FAILURE(select("FrontDesk"));
    EXPECT_EQ(delegate->testPageStatus(), jobLine);
}

// CUPS's default printer is the one chosen when the window opens; a choice
// the user made stays over a refresh.
TEST_F(KVDesktopPrinterTest, DefaultPrinterIsPreselected)
{
    // Not the first queue in the menu's order, so that the first item could
    // not pass for it.
    ASSERT_NO_FATAL_FAILURE(lpadmin({"-d", "FrontDesk"}));
    ASSERT_NE(menuIndex("FrontDesk"), std::optional<int>(0));
    openWindow();
    auto selected = delegate->selectedPrinter();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->objectForKey("Name")->stringValue(), "FrontDesk");

    ASSERT_NO_FATAL_FAILURE(select("Relay"));
    delegate->refreshPrinterMenu();
    EXPECT_EQ(delegate->selectedPrinter()->objectForKey("Name")->stringValue(), "Relay");
}

// A printer added or removed in the system's settings while the window is
// open shows when the window comes back to the front.
TEST_F(KVDesktopPrinterTest, PrintersAddedWhileOpenAppearWhenTheWindowIsActivated)
{
    ASSERT_TRUE(server.addIppEvePrinter("Annex")) << server.lastError();
    ASSERT_NO_FATAL_FAILURE(lpadmin({"-x", "Basement"}));
    EXPECT_FALSE(menuIndex("Annex"));
    activateWindow();
    EXPECT_TRUE(menuIndex("Annex"));
    EXPECT_FALSE(menuIndex("Basement"));
}

// CUPS's own events keep the menu true while the window stays in front: a
// queue added, one removed, one that stops being shared, and the scheduler
// going away.
TEST_F(KVDesktopPrinterTest, CUPSEventsRefreshTheMenuWhileItIsOpen)
{
    ASSERT_TRUE(KVPumpUntil([&] { return delegate->isSubscribedToPrinterEvents(); }, 30.0));
    ASSERT_TRUE(server.addIppEvePrinter("Annex")) << server.lastError();
    EXPECT_TRUE(KVPumpUntil([&] { return menuIndex("Annex").has_value(); }, 30.0));
    ASSERT_NO_FATAL_FAILURE(lpadmin({"-x", "Basement"}));
    EXPECT_TRUE(KVPumpUntil([&] { return !menuIndex("Basement").has_value(); }, 30.0));
    ASSERT_NO_FATAL_FAILURE(select("FrontDesk"));
    ASSERT_NO_FATAL_FAILURE(lpadmin({"-p", "FrontDesk", "-o", "printer-is-shared=false"}));
    EXPECT_TRUE(KVPumpUntil([&] { return !delegate->sendTestPageDirectButton->isEnabled(); }, 30.0));
    EXPECT_EQ(delegate->testPageStatus().rfind("Front Desk Printer is not shared", 0), 0u)
        << delegate->testPageStatus();
    stopScheduler();
    EXPECT_TRUE(KVPumpUntil([&] { return delegate->printerMenuButton->currentText() == "CUPS Not Running"; }, 30.0))
        << delegate->printerMenuButton->currentText().toStdString();
}

// A page for a printer that went away since the menu was read: the line
// says so, the menu no longer offers it and nothing is printed.
TEST_F(KVDesktopPrinterTest, PrintingToARemovedPrinterSaysSo)
{
    const std::string logPath = world.folder() / "log.txt";
    auto log = std::make_unique<KVCapturedLog>(logPath);
    ASSERT_NO_FATAL_FAILURE(select("FrontDesk"));
    ASSERT_NO_FATAL_FAILURE(lpadmin({"-x", "FrontDesk"}));
    delegate->sendTestPageDirectButton->click();
    log.reset();

    EXPECT_EQ(delegate->testPageStatus(), "Front Desk Printer is no longer set up in CUPS, so no test page was sent. "
                                          "The printer list has been read again.");
    EXPECT_FALSE(menuIndex("FrontDesk"));
    EXPECT_NE(KVReadFile(logPath).find(": error: couldn't find NSPrinter matching target printer name\n"),
              std::string::npos);
    EXPECT_EQ(schedulerJobs(server), "");
    // The next reading of the list, as CUPS's event of the removal brings
    // it, keeps the line.
    delegate->refreshPrinterMenu();
    EXPECT_EQ(delegate->testPageStatus().rfind("Front Desk Printer is no longer set up in CUPS", 0), 0u)
        << delegate->testPageStatus();
}

// A scheduler that stops while the window is open: a page sent then says
// that CUPS is not running, and so does the menu once it is read again.
TEST_F(KVDesktopPrinterTest, PrintingWhileCUPSIsStoppedSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(select("FrontDesk"));
    stopScheduler();
    delegate->sendTestPageDirectButton->click();
    EXPECT_EQ(delegate->testPageStatus(), "CUPS is not running, so no test page could be sent to Front Desk Printer.");
    activateWindow();
    EXPECT_EQ(delegate->printerMenuButton->currentText().toStdString(), "CUPS Not Running");
    EXPECT_FALSE(delegate->printerMenuButton->isEnabled());
}

// An empty menu tells a scheduler without printers from one that does not
// run.
class KVDesktopEmptyMenuTest : public KVDesktopSchedulerTest {};

TEST_F(KVDesktopEmptyMenuTest, NoPrintersIsToldApartFromCUPSNotRunning)
{
    struct Case {
        bool running;
        const char* item;
        const char* status;
    } cases[] = {
        {true, "No Printers",
         "CUPS has no printers. Add a printer in the system's printer settings, then come back to this window to test "
         "it."},
        {false, "CUPS Not Running",
         "CUPS is not running, so no printers can be listed. Start CUPS, then come back to this window to see its "
         "printers."},
    };
    for (const auto& c : cases) {
        if (!c.running) {
            stopScheduler();
        }
        openWindow();
        QComboBox* menu = delegate->printerMenuButton;
        EXPECT_EQ(menu->count(), 1) << c.item;
        EXPECT_EQ(menu->currentText().toStdString(), c.item);
        EXPECT_FALSE(menu->isEnabled()) << c.item;
        EXPECT_FALSE(delegate->sendTestPageDirectButton->isEnabled()) << c.item;
        EXPECT_FALSE(delegate->sendTestPageThroughKestrovaButton->isEnabled()) << c.item;
        EXPECT_EQ(delegate->testPageStatus(), c.status) << c.item;
    }
}

// The check box's privileged run, end to end: the executable's logging mode
// switches the scheduler that CUPS_SERVER names.
TEST_F(KVDesktopPrinterTest, LoggingSwitchReachesTheScheduler)
{
    // Where systemd runs, the logging mode also restarts the machine's own
    // scheduler; a test must not do that to the machine it runs on.
    if (GWPlatformPaths::isSystemdRunning()) {
        GTEST_SKIP() << "systemd runs here: the switch would restart the machine's scheduler";
    }
    delegate->setToolPath(KESTROVA_EXECUTABLE);
    world.setElevation("exec \"$@\"");
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    delegate->kestrovaLoggingCheckbox->click();
    ASSERT_TRUE(KVPumpUntil([&] { return !delegate->isSwitchingDebugLogging(); }, 60.0));
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logEnable"}));
    std::string conf = KVReadFile(server.cupsdConfPath());
    EXPECT_NE(conf.find("LogLevel debug"), std::string::npos) << conf;
}

}  // namespace
