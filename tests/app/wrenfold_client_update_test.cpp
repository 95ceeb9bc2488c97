/*
 * Checks that a release manifest naming a newer version makes the client, while it is still being
 * constructed, show a message box parented to itself, open the download link and then shut down
 * with status zero. A local ReleaseSite answers the manifest request at release_manifest_url. The
 * run_message_box hook replaces the modal run, so the box's text is recorded without blocking. The
 * log is filtered down to three markers to prove their order.
 */
#include <gtest/gtest.h>

#include <QMessageBox>

#include "release_site_stand_in.h"
#include "window_test_support.h"

namespace wrenfold::testing {
namespace {

TEST_F(ClientWindowTest, NewerReleaseEndsTheClientDuringConstruction) {
    ReleaseSite site;
    ASSERT_TRUE(site.start());
    site.answer(200, manifest("v0.2.0", R"("url": "https://dl.wrenfold.example/0.2.exe")"));
    release_manifest_url = site.url();
    WrenfoldClientOptions o = options();
    std::vector<QString> boxes;
    // Runs in place of the box's own loop. Checking that exits is still empty here proves the box
    // appears before any shutdown begins.
    o.run_message_box = [&](QMessageBox& box) {
        EXPECT_NE(qobject_cast<wrenfoldClient*>(box.parentWidget()), nullptr);
        EXPECT_TRUE(exits.empty());
        boxes.push_back(box.text());
        return 0;
    };
    window = std::make_unique<wrenfoldClient>(o);

    EXPECT_EQ(boxes, std::vector<QString>{"New version available: v0.2.0"});
    EXPECT_EQ(opened_urls, std::vector<QUrl>{QUrl("https://dl.wrenfold.example/0.2.exe")});
    EXPECT_EQ(exits, std::vector<int>{0});
    // The download is opened before the shutdown starts.
    std::vector<std::string> order;
    // Keeps only the lines holding one of the three steps, in log order. A step logged twice would
    // appear twice and fail the comparison.
    for (const std::string& line : main_lines()) {
        for (const char* step : {"Opening download URL: https://dl.wrenfold.example/0.2.exe",
                                 "Closing application due to mandatory update",
                                 "Initiating application shutdown..."}) {
            if (line.find(step) != std::string::npos) order.push_back(step);
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"Opening download URL: https://dl.wrenfold.example/0.2.exe",
                                        "Closing application due to mandatory update",
                                        "Initiating application shutdown..."}));
    // The shutdown that ran inside the constructor also hid the tray icon.
    EXPECT_FALSE(window->system_tray()->is_visible());
}

}  // namespace
}  // namespace wrenfold::testing
