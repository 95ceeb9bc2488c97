/*
 * Runs check_for_version_update against a local release site that answers each check with a chosen
 * status and manifest. The fixture replaces the box's handling, the URL opener and the quit
 * callback with hooks that count boxes, record opened addresses and count quits. Each test can
 * then state what the user saw, where the browser would go and whether the program would end. The
 * tests cover the box's wording and plain-text labels, which download addresses are accepted,
 * every way out of the box, and the paths where start-up goes on.
 */
#include "app/mandatory_update.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "release_site_stand_in.h"
#include "support/log_capture.h"

namespace wrenfold {
namespace {

using testing::manifest;

// The address opened whenever the manifest gives no acceptable download URL.
const QString SITE = QString::fromUtf8(WEBSITE_URL.data(), WEBSITE_URL.size());

class MandatoryUpdate : public ::testing::Test {
protected:
    // An ASSERT in SetUp stops the test before any check when the site cannot start.
    void SetUp() override { ASSERT_TRUE(site.start()); }

    // Runs the whole check with the box answered by `run_box`.
    void check(std::function<void(QMessageBox&)> run_box) {
        // Each call runs one full check against whatever the site was last told to answer, so
        // every test calls site.answer first.
        MandatoryUpdateOptions options;
        options.release_check.url = site.url();
        // Counts every box before passing it to the test's handler; most handlers return without
        // running the box's event loop.
        options.run_box = [this, run_box](QMessageBox& box) {
            ++boxes;
            run_box(box);
        };
        options.open_url = [this](const QUrl& address) { opened.push_back(address.toString()); };
        // The quit callback only increments quits, so the test process keeps running across cases.
        check_for_version_update(&window, options, [this] { ++quits; });
    }

    testing::ReleaseSite<> site;
    QWidget window;
    int boxes = 0;
    std::vector<QString> opened;
    int quits = 0;
};

TEST_F(MandatoryUpdate, BoxAnnouncesTheReleaseInPlainText) {
    const QString notice =
        "A new version is available and must be installed to continue using Wrenfold.\n\n";
    const struct {
        std::string manifest;
        QString text;
        QString informative;
    } cases[] = {
        {manifest("v0.2.0", R"("url": "https://dl.wrenfold.example/0.2.exe",
                   "notes": ["<b>Bold</b> & <a href='x'>more</a>", "Two"])"),
         "New version available: v0.2.0",
         notice + "What's new:\n\u2022 <b>Bold</b> & <a href='x'>more</a>\n\u2022 Two\n"},
        {manifest("v0.2.0-<i>rc</i>", R"("notes": [])"), "New version available: v0.2.0-<i>rc</i>",
         notice},
    };
    // boxes and quits are reset per case but opened is not, so afterwards it holds the first
    // case's URL, then SITE for the second manifest, which has no url.
    for (const auto& c : cases) {
        site.answer(200, c.manifest);
        testing::LogCapture logs;
        boxes = 0;
        quits = 0;
        check([&](QMessageBox& box) {
            EXPECT_EQ(box.parentWidget(), &window);
            EXPECT_EQ(box.windowTitle(), "Mandatory Update Required");
            EXPECT_EQ(box.text(), c.text);
            EXPECT_EQ(box.informativeText(), c.informative);
            EXPECT_EQ(box.icon(), QMessageBox::Warning);
            EXPECT_EQ(box.standardButtons(), QMessageBox::NoButton);
            ASSERT_EQ(box.buttons().size(), 1);
            EXPECT_EQ(box.buttons()[0]->text(), "Download and Close Wrenfold");
            EXPECT_EQ(box.buttonRole(box.buttons()[0]), QMessageBox::AcceptRole);
            // Text from the server is never rendered as markup, in either label.
            for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
                const auto* label = box.findChild<QLabel*>(name);
                ASSERT_NE(label, nullptr) << name;
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
            }
            EXPECT_EQ(quits, 0);  // nothing happens before the box is left
        });
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(quits, 1);
        // "New version available: " is 23 characters, so mid(23) leaves the version, e.g.
        // "v0.2.0".
        const std::string version = c.text.mid(23).toStdString();
        EXPECT_EQ(
            logs.messages(),
            (std::vector<std::string>{
                "[INFO] [wrenfold.__main__] Checking for updates... Current version: "
                "v.0.1.0-beta.1",
                "[INFO] [wrenfold.utils.version_checker] New version available: " + version +
                    " (current: v.0.1.0-beta.1)",
                "[WARNING] [wrenfold.__main__] Mandatory update required: " + version +
                    " (current: v.0.1.0-beta.1)",
                "[INFO] [wrenfold.__main__] Opening download URL: " + opened.back().toStdString(),
                "[INFO] [wrenfold.__main__] Closing application due to mandatory update"}));
    }
    EXPECT_EQ(opened, (std::vector<QString>{"https://dl.wrenfold.example/0.2.exe", SITE}));
}

TEST_F(MandatoryUpdate, OnlyAnHttpsDownloadAddressIsOpened) {
    const struct {
        const char* url_member;  // JSON text of "url", or nullptr for none
        QString opened;
    } cases[] = {
        {R"("https://dl.wrenfold.example/v0.2.0/setup.exe?ch=1")",
         "https://dl.wrenfold.example/v0.2.0/setup.exe?ch=1"},
        {R"("HTTPS://dl.wrenfold.example/x")", "https://dl.wrenfold.example/x"},
        {nullptr, SITE},
        {R"("")", SITE},
        {"5", SITE},
        {R"u("javascript:alert(document.cookie)")u", SITE},
        {R"("http://dl.wrenfold.example/setup.exe")", SITE},
        {R"("file:///C:/Windows/System32/calc.exe")", SITE},
        {R"("https:///setup.exe")", SITE},
        {R"("https://dl.wrenfold.example/%zz")", SITE},
        {R"("https://[::1/setup.exe")", SITE},
        {R"("//dl.wrenfold.example/setup.exe")", SITE},
    };
    for (const auto& c : cases) {
        // A null url_member leaves the url key out of the manifest entirely.
        site.answer(200, manifest("v1.0.0", c.url_member ? std::string("\"url\": ") + c.url_member
                                                         : std::string()));
        opened.clear();
        check([](QMessageBox&) {});
        // These cases expect only https addresses with a host and valid encoding to be opened, an
        // upper-case scheme coming back lower-case; every other value, scheme-relative included,
        // falls back to SITE.
        EXPECT_EQ(opened, std::vector<QString>{c.opened}) << (c.url_member ? c.url_member : "none");
    }
    // quits is never reset here, so it must equal the case count: each case ends the program once.
    EXPECT_EQ(quits, static_cast<int>(std::size(cases)));
}

TEST_F(MandatoryUpdate, EveryWayOutOfTheBoxLeadsToTheUpdate) {
    site.answer(200, manifest("v1.0.0"));
    const std::function<void(QMessageBox&)> ways[] = {
        [](QMessageBox& box) { box.buttons()[0]->click(); },
        [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); },
        [](QMessageBox& box) { box.close(); },  // the title bar's close button
    };
    for (const auto& leave : ways) {
        bool forced = false;
        check([&](QMessageBox& box) {
            // The zero-delay timer runs leave only after exec below has started the box's event
            // loop.
            QTimer::singleShot(0, &box, [&] { leave(box); });
            // A box that cannot be left would hang the test: end it and fail instead.
            QTimer::singleShot(10'000, &box, [&] {
                forced = true;
                box.done(0);
            });
            box.exec();
        });
        EXPECT_FALSE(forced);
    }
    EXPECT_EQ(boxes, 3);
    // The manifest has no url, so each way out opens SITE.
    EXPECT_EQ(opened, std::vector<QString>(3, SITE));
    EXPECT_EQ(quits, 3);
}

TEST_F(MandatoryUpdate, FailedCheckOrNoNewerVersionGoesOn) {
    for (const auto& [status, body] :
         {std::pair{404, manifest("v9")}, {200, manifest("v.0.1.0-beta.1")}}) {
        // A 404 and a manifest naming the current version both end with the latest-version line.
        site.answer(status, body);
        testing::LogCapture logs;
        check([](QMessageBox&) {});
        EXPECT_EQ(logs.messages().back(),
                  "[INFO] [wrenfold.__main__] You are using the latest version: v.0.1.0-beta.1");
    }
    EXPECT_EQ(boxes, 0);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(quits, 0);

    // A failure of the update itself is logged and start-up goes on.
    site.answer(200, manifest("v9"));
    testing::LogCapture logs;
    // The handler throws from the box step; the check logs the exception's text and does not quit.
    check([](QMessageBox&) { throw std::runtime_error("no display"); });
    EXPECT_EQ(logs.messages().back(),
              "[ERROR] [wrenfold.__main__] Error checking for version update: no display");
    EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace wrenfold
