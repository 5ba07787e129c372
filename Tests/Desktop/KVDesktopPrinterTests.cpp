#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWPlatformPaths.h"
#include "KVCupsTestServer.h"
#include "KVDesktopTestSupport.h"
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include <QCheckBox>
#include <QComboBox>

#include <algorithm>
#include <cups/cups.h>
#include <fcntl.h>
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
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* response = cupsDoRequest(http, request, "/ipp/print");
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

class KVDesktopPrinterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!KVCupsTestServer::isAvailable()) {
            GTEST_SKIP() << "CUPS is not installed";
        }
        KVDesktopApplication();
        GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
        ASSERT_TRUE(server.start()) << server.lastError();
        ASSERT_TRUE(server.addIppEvePrinter("FrontDesk")) << server.lastError();
        ASSERT_TRUE(server.addIppEvePrinter("Basement")) << server.lastError();
        std::string output;
        ASSERT_EQ(server.runClient("/usr/sbin/lpadmin", {"-h", server.serverAddress(), "-p", "FrontDesk", "-D",
                                                         "Front Desk Printer", "-o", "printer-is-shared=true"},
                                   &output),
                  0)
            << output;
        ASSERT_EQ(server.runClient("/usr/sbin/lpadmin",
                                   {"-h", server.serverAddress(), "-p", "Basement", "-o", "printer-is-shared=false"},
                                   &output),
                  0)
            << output;
        _cups = std::make_unique<KVScopedEnvironment>("CUPS_SERVER", server.serverAddress().c_str());
        cupsSetServer(server.serverAddress().c_str());

        delegate = std::make_unique<Kestrova_Diagnostic_UtilityAppDelegate>();
        delegate->loadWindow();
        delegate->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        delegate.reset();
        cupsSetServer(nullptr);
    }

    // The menu item's represented object for a queue; none when not listed.
    std::optional<GWPlist> itemFor(const std::string& name, std::string* title = nullptr)
    {
        QComboBox* menu = delegate->printerMenuButton;
        for (int i = 0; i < menu->count(); ++i) {
            GWPlist item = menu->itemData(i).value<GWPlist>();
            const GWPlist* itemName = item.objectForKey("Name");
            if (itemName != nullptr && itemName->stringValue() == name) {
                if (title != nullptr) {
                    *title = menu->itemText(i).toStdString();
                }
                return item;
            }
        }
        return std::nullopt;
    }

    void select(const std::string& name)
    {
        QComboBox* menu = delegate->printerMenuButton;
        for (int i = 0; i < menu->count(); ++i) {
            GWPlist item = menu->itemData(i).value<GWPlist>();
            const GWPlist* itemName = item.objectForKey("Name");
            if (itemName != nullptr && itemName->stringValue() == name) {
                menu->setCurrentIndex(i);
                return;
            }
        }
        FAIL() << name << " is not in the menu";
    }

    KVDesktopWorld world;
    KVCupsTestServer server;
    std::unique_ptr<KVScopedEnvironment> _cups;
    std::unique_ptr<Kestrova_Diagnostic_UtilityAppDelegate> delegate;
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

    select("Basement");
    EXPECT_FALSE(delegate->sendTestPageDirectButton->isEnabled());
    select("FrontDesk");
    EXPECT_TRUE(delegate->sendTestPageDirectButton->isEnabled());
    EXPECT_TRUE(delegate->sendTestPageThroughKestrovaButton->isEnabled());
}

TEST_F(KVDesktopPrinterTest, PrintersChangedFromAnotherProcessRefreshesTheMenu)
{
    std::string output;
    ASSERT_EQ(server.runClient("/usr/sbin/lpadmin",
                               {"-h", server.serverAddress(), "-p", "Basement", "-o", "printer-is-shared=true"}, &output),
              0)
        << output;
    select("FrontDesk");
    // Posted by another process of this user.
    ASSERT_EQ(server.runClient(KV_NOTIFY_POSTER, {"KestrovaPrintersChanged"}, &output), 0) << output;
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
        return !formats.empty() && std::find(formats.begin(), formats.end(), "") == formats.end();
    };
    std::vector<std::string> formats;
    for (int i = 0; i < 600 && !complete(formats); ++i) {
        formats = printerJobFormats(*port);
        if (!complete(formats)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(formats, std::vector<std::string>{"application/pdf"});
}

TEST_F(KVDesktopPrinterTest, UnknownPrinterLogsTheErrorAndPrintsNothing)
{
    std::string logPath = world.folder() / "log.txt";
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    GWLogger& logger = GWLogger::instance();
    logger.preventLogToFile();
    logger.setLogToFile(false);
    auto suite = GWUserDefaults::standardUserDefaults();
    suite->setValue(GWPlist::integer(kGWLogLevelInfo), "GWLogLevel");
    suite->synchronize();
    logger.refreshLogLevel();
    logger.addOutputFileDescriptor(fd);

    GWPlist gone = GWPlist::dictionary();
    gone.setObject("Name", GWPlist::string("RemovedQueue"));
    gone.setObject("Published", GWPlist::integer(1));
    gone.setObject("IsVirtual", GWPlist::boolean(false));
    delegate->printerMenuButton->addItem("Removed", QVariant::fromValue(gone));
    delegate->printerMenuButton->setCurrentIndex(delegate->printerMenuButton->count() - 1);
    delegate->sendTestPageDirectButton->click();
    logger.removeOutputFileDescriptor(fd);
    ::close(fd);

    EXPECT_NE(KVReadFile(logPath).find("ERROR - "), std::string::npos);
    EXPECT_NE(KVReadFile(logPath).find(": error: couldn't find NSPrinter matching target printer name\n"),
              std::string::npos)
        << KVReadFile(logPath);
    std::string output;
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
    KVWriteFile(world.cupsdConf(), "LogLevel warn\n");
    delegate->kestrovaLoggingCheckbox->click();
    EXPECT_EQ(world.recordedArguments(), (std::vector<std::string>{KESTROVA_EXECUTABLE, "--logEnable"}));
    std::string conf = KVReadFile(server.cupsdConfPath());
    EXPECT_NE(conf.find("LogLevel debug"), std::string::npos) << conf;
}

}  // namespace
