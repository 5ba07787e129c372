#pragma once

// The window against a private scheduler: the controller's private world, and
// a scheduler of the test's own that both CUPS_SERVER and the client library
// name. A test's SetUp adds its backends before it calls this one's, and its
// queues and the window after.

#include "GWEnvironment.h"
#include "KVCupsTestServer.h"
#include "KVDesktopTestSupport.h"
#include "Kestrova_Diagnostic_UtilityAppDelegate.h"

#include <QComboBox>

#include <cups/cups.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class KVDesktopSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!KVCupsTestServer::isAvailable()) {
            GTEST_SKIP() << "CUPS is not installed";
        }
        KVDesktopApplication();
        GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
        ASSERT_TRUE(server.start()) << server.lastError();
        _cups = std::make_unique<KVScopedEnvironment>("CUPS_SERVER", server.serverAddress().c_str());
        cupsSetServer(server.serverAddress().c_str());
    }

    void TearDown() override
    {
        delegate.reset();
        cupsSetServer(nullptr);
    }

    // "lpadmin -h <server> ARGUMENTS"; a failure fails the test.
    void lpadmin(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all = {"-h", server.serverAddress()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::string output;
        ASSERT_EQ(server.runClient("/usr/sbin/lpadmin", all, &output), 0) << output;
    }

    // Stops the scheduler and points this process at one that is not there:
    // a socket path in the test's own folder, which no other test's
    // scheduler can take over the way it may take the freed loopback port.
    void stopScheduler()
    {
        server.stop();
        std::string nowhere = world.folder() / "no-scheduler.sock";
        _cups.reset();
        _cups = std::make_unique<KVScopedEnvironment>("CUPS_SERVER", nowhere.c_str());
        cupsSetServer(nowhere.c_str());
    }

    void openWindow()
    {
        delegate = std::make_unique<Kestrova_Diagnostic_UtilityAppDelegate>();
        delegate->loadWindow();
        delegate->applicationDidFinishLaunching();
    }

    // Where the printer menu lists the queue; none when it is not listed.
    std::optional<int> menuIndex(const std::string& name) const
    {
        QComboBox* menu = delegate->printerMenuButton;
        for (int i = 0; i < menu->count(); ++i) {
            GWPlist item = menu->itemData(i).value<GWPlist>();
            const GWPlist* itemName = item.objectForKey("Name");
            if (itemName != nullptr && itemName->stringValue() == name) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Chooses the queue in the printer menu; fails the test when it is not listed.
    void select(const std::string& name)
    {
        auto index = menuIndex(name);
        ASSERT_TRUE(index) << name << " is not in the menu";
        delegate->printerMenuButton->setCurrentIndex(*index);
    }

    KVDesktopWorld world;
    KVCupsTestServer server;
    std::unique_ptr<KVScopedEnvironment> _cups;
    std::unique_ptr<Kestrova_Diagnostic_UtilityAppDelegate> delegate;
};
