/*
 * Runs the desktop window against a test print server with two queues, one shared and one not, and
 * checks the printer menu, the test page buttons and the logging check box. Results are looked up
 * at the far end where possible: jobs are asked for at the printer itself, errors are read from a
 * captured log and the logging level from the scheduler's configuration file. The base fixture
 * supplies the server and the window, and the queues must exist before the window opens.
 */
#include "GWPlatformPaths.h"
#include "KVDesktopSchedulerTest.h"

#include <QCheckBox>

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

class KVDesktopPrinterTest : public KVDesktopSchedulerTest {
protected:
    void SetUp() override
    {
        KVDesktopSchedulerTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the server is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(server.addIppEvePrinter("FrontDesk")) << server.lastError();
        ASSERT_TRUE(server.addIppEvePrinter("Basement")) << server.lastError();
        ASSERT_NO_FATAL_FAILURE(
            lpadmin({"-p", "FrontDesk", "-D", "Front Desk Printer", "-o", "printer-is-shared=true"}));
        ASSERT_NO_FATAL_FAILURE(lpadmin({"-p", "Basement", "-o", "printer-is-shared=false"}));
        // Comes last, so that the menu is filled from queues that already have their names and
        // sharing set.
        openWindow();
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
    // Starts from another level, so that finding "debug" later proves a change.
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    delegate->kestrovaLoggingCheckbox->click();
    // Checked straight after click() with no waiting, so this relies on the handler finishing the
    // run before it returns.
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logEnable"}));
    std::string conf = KVReadFile(server.cupsdConfPath());
    EXPECT_NE(conf.find("LogLevel debug"), std::string::npos) << conf;
}

}  // namespace
