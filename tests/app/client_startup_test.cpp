// Start-up failures of the whole client, run in this process: run_client makes its own Qt
// application, so this program has none of its own.
#include "app/client_startup.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <stdexcept>

#include "support/log_capture.h"

namespace wrenfold::testing {
namespace {

TEST(ClientStartUp, FailureEndsWithStatusOneAndIsReportedOnceQtCanShowIt) {
    struct Case {
        const char* name;
        bool keyring_fails;
        std::string reason;
        bool box_shown;
    } cases[] = {
        // Before the application object exists: nothing can be shown yet.
        {"credential store cannot be selected", true, "no credential store here", false},
        // The main window cannot be built: the sign-in service refuses an empty project.
        {"main window cannot be built", false,
         "SUPABASE_URL and SUPABASE_ANON_KEY must be configured in config", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        ConfigValues config;
        config.supabase_url = "";
        ClientStartupOptions options;
        options.setup_keyring = [&] {
            if (c.keyring_fails) throw std::runtime_error(c.reason);
        };
        QString box_text;
        options.window.run_message_box = [&](QMessageBox& box) {
            box_text = box.text();
            EXPECT_EQ(box.textFormat(), Qt::PlainText);
            return static_cast<int>(QMessageBox::Ok);
        };
        char name[] = "wrenfold";
        char* argv[] = {name, nullptr};

        EXPECT_EQ(run_client(1, argv, config, options), 1);
        EXPECT_TRUE(logs.contains("[CRITICAL] [wrenfold.startup] Start-up failed: " + c.reason));
        EXPECT_EQ(box_text, c.box_shown
                                ? QString::fromStdString("Wrenfold could not start:\n" + c.reason)
                                : QString());
    }
}

}  // namespace
}  // namespace wrenfold::testing
