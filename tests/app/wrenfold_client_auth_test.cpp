#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "app/wrenfold_client.h"
#include "window_test_support.h"

namespace wrenfold::testing {
namespace {

const char* const SIGNED_IN_COLOUR = "background-color: #DC2626;";
const char* const SIGNED_OUT_COLOUR = "background-color: #4285F4;";

struct Look {
    std::string title;
    std::string button;
    std::string status;
    const char* colour;
};

Look look_of(wrenfoldClient& client) {
    const QString sheet = client.login_button()->styleSheet();
    return {client.title_label()->text().toStdString(), client.login_button()->text().toStdString(),
            client.status_label()->text().toStdString(),
            sheet.contains(SIGNED_IN_COLOUR)    ? SIGNED_IN_COLOUR
            : sheet.contains(SIGNED_OUT_COLOUR) ? SIGNED_OUT_COLOUR
                                                : "neither"};
}

void expect_look(wrenfoldClient& client, const Look& expected) {
    const Look look = look_of(client);
    EXPECT_EQ(look.title, expected.title);
    EXPECT_EQ(look.button, expected.button);
    EXPECT_EQ(look.status, expected.status);
    EXPECT_STREQ(look.colour, expected.colour);
}

const Look SIGNED_OUT{"Thanks for downloading Wrenfold!", "Login with Google", "",
                      SIGNED_OUT_COLOUR};
const std::string SIGNING_IN = "Opening browser for authentication...";
const std::string TIMED_OUT =
    "The sign-in was not completed in time. Press \"Login with Google\" to start it again.";

const Look ALICE_SIGNED_IN{"Thanks for using Wrenfold, Alice Example!", "Logout",
                           "Logged in as: alice@example.com", SIGNED_IN_COLOUR};

// What the callback page posts when the browser comes back with a code.
std::string exchange_request(std::uint16_t port, const std::string& redirect) {
    const std::string body =
        R"({"code": ")" + redirect.substr(redirect.find("?code=") + 6) + R"("})";
    return "POST /auth/exchange HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST_F(ClientWindowTest, StartUpLookFollowsTheStoredSession) {
    struct Case {
        const char* name;
        std::optional<StubUser> stored;
        bool offline_after_restore;
        Look look;
        bool reports_activity;
    } cases[] = {
        {"nobody stored", std::nullopt, false, SIGNED_OUT, false},
        {"user with a full name", ALICE, false, ALICE_SIGNED_IN, true},
        {"user without a name",
         BOB,
         false,
         {"Thanks for using Wrenfold, bob@example.com!", "Logout", "Logged in as: bob@example.com",
          SIGNED_IN_COLOUR},
         true},
        // The user check fails, but the restored session still signs the user in.
        {"offline after the restore", ALICE, true, ALICE_SIGNED_IN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) store_session_of(*c.stored);
        // The first device enumeration comes after the restore and before the user check.
        if (c.offline_after_restore)
            devices->before_listing = [this] { stub.set_unavailable(true); };
        const std::size_t reports_before = stub.rpc_calls().size();

        wrenfoldClient& client = build();
        expect_look(client, c.look);
        EXPECT_EQ(client.auth_service().is_authenticated(), c.stored.has_value());
        const std::vector<nlohmann::json> reports = stub.rpc_calls();
        ASSERT_EQ(reports.size() - reports_before, c.reports_activity ? 1u : 0u);
        if (c.reports_activity) {
            EXPECT_EQ(reports.back()["user_uuid"], c.stored->id);
            EXPECT_EQ(reports.back()["app_version"], "v.0.1.0-beta.1");
        }

        window.reset();
        devices->before_listing = nullptr;
        stub.set_unavailable(false);
    }
}

TEST_F(ClientWindowTest, SignInResultReachesTheGuiThreadThenThePressSignsOut) {
    wrenfoldClient& client = build();
    stub.set_next_sign_in(ALICE.id);
    client.login_button()->click();
    ASSERT_EQ(opened_urls.size(), 1u);
    EXPECT_EQ(client.status_label()->text(), "Opening browser for authentication...");

    // The browser's visit and the callback page's post, which the callback server hands to
    // the window's callback on its own thread.
    const std::string redirect =
        stub.follow_authorize(opened_urls[0].toString(QUrl::FullyEncoded).toStdString());
    RawReply reply;
    std::thread page(
        [&] { reply = raw_exchange(callback_port, exchange_request(callback_port, redirect)); });
    page.join();
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The server answered after the callback returned, yet no widget changed: the result waits
    // in the GUI thread's queue, as a copy (the callback's own result is gone by now).
    expect_look(client, {SIGNED_OUT.title, SIGNED_OUT.button,
                         "Opening browser for authentication...", SIGNED_OUT_COLOUR});
    ASSERT_TRUE(wait_until([&] { return look_of(client).button == "Logout"; }));
    expect_look(client, ALICE_SIGNED_IN);
    EXPECT_EQ(stub.rpc_calls().size(), 1u);

    // Signed in, the same button signs out and opens no browser.
    client.login_button()->click();
    expect_look(client, SIGNED_OUT);
    EXPECT_FALSE(client.auth_service().is_authenticated());
    EXPECT_EQ(opened_urls.size(), 1u);
}

TEST_F(ClientWindowTest, FailedSignInsSayWhyAndKeepTheSignedOutLook) {
    wrenfoldClient& client = build();

    // No browser could be started: the whole address is there to select and copy.
    browser_starts = false;
    client.login_button()->click();
    ASSERT_EQ(opened_urls.size(), 1u);
    EXPECT_TRUE(client.status_label()->text().startsWith("Could not open a web browser."))
        << client.status_label()->text().toStdString();
    EXPECT_EQ(client.status_label()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(client.sign_in_address()->isHidden());
    EXPECT_TRUE(client.sign_in_address()->isReadOnly());
    EXPECT_EQ(client.sign_in_address()->text(), opened_urls[0].toString());
    client.sign_in_address()->selectAll();
    EXPECT_EQ(client.sign_in_address()->selectedText(), opened_urls[0].toString());

    // The service refuses the code; the address goes with the state it belonged to.
    std::thread([&] { client.on_auth_callback("a-code-nobody-issued"); }).join();
    ASSERT_TRUE(wait_until(
        [&] { return client.status_label()->text().startsWith("Authentication failed: "); }));
    EXPECT_GT(client.status_label()->text().size(), QString("Authentication failed: ").size());
    EXPECT_TRUE(client.sign_in_address()->isHidden());
    EXPECT_EQ(look_of(client).title, SIGNED_OUT.title);
    EXPECT_EQ(look_of(client).button, SIGNED_OUT.button);

    // A completed sign-in that names no user signed nobody in.
    AuthResult without_user;
    without_user.success = true;
    emit client.auth_completed(without_user);
    EXPECT_EQ(client.status_label()->text(),
              "Authentication failed: The sign-in did not return a user");
    EXPECT_EQ(look_of(client).button, SIGNED_OUT.button);
    EXPECT_EQ(stub.rpc_calls().size(), 0u);
}

TEST_F(ClientWindowTest, AnAttemptThatRunsOutOfTimeSaysSoAndANewPressSignsIn) {
    // The attempt's clock, moved by the test.
    auto minutes = std::make_shared<std::atomic<int>>(0);
    WrenfoldClientOptions o = options();
    o.auth.callback_limits.clock = [minutes] {
        return std::chrono::steady_clock::time_point{} + std::chrono::minutes(minutes->load());
    };
    window = std::make_unique<wrenfoldClient>(o);
    wrenfoldClient& client = *window;

    stub.set_next_sign_in(ALICE.id);
    client.login_button()->click();
    ASSERT_EQ(opened_urls.size(), 1u);
    const std::string late_redirect =
        stub.follow_authorize(opened_urls[0].toString(QUrl::FullyEncoded).toStdString());
    *minutes += 9;
    // A request served after the clock moved: the server's loop has looked at the time since.
    const std::string page =
        "GET /auth/callback HTTP/1.1\r\nHost: localhost:" + std::to_string(callback_port) +
        "\r\n\r\n";
    EXPECT_EQ(raw_exchange(callback_port, page).status, 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(look_of(client).status, SIGNING_IN);

    *minutes += 1;
    ASSERT_TRUE(wait_until([&] { return look_of(client).status == TIMED_OUT; }));
    expect_look(client, {SIGNED_OUT.title, SIGNED_OUT.button, TIMED_OUT, SIGNED_OUT_COLOUR});
    EXPECT_FALSE(RawClient(callback_port).connected());

    // A new press starts a new attempt; the ended one's code is refused, the new one's signs in.
    stub.set_next_sign_in(ALICE.id);
    client.login_button()->click();
    ASSERT_EQ(opened_urls.size(), 2u);
    EXPECT_EQ(look_of(client).status, SIGNING_IN);
    EXPECT_EQ(raw_exchange(callback_port, exchange_request(callback_port, late_redirect)).status,
              500);
    ASSERT_TRUE(wait_until(
        [&] { return client.status_label()->text().startsWith("Authentication failed: "); }));
    EXPECT_FALSE(client.auth_service().is_authenticated());
    const std::string redirect =
        stub.follow_authorize(opened_urls[1].toString(QUrl::FullyEncoded).toStdString());
    EXPECT_EQ(raw_exchange(callback_port, exchange_request(callback_port, redirect)).status, 200);
    ASSERT_TRUE(wait_until([&] { return look_of(client).button == "Logout"; }));
    expect_look(client, ALICE_SIGNED_IN);

    // Signed in, a time-out can no longer come; one queued from before changes nothing.
    client.process_sign_in_timeout();
    expect_look(client, ALICE_SIGNED_IN);
}

TEST_F(ClientWindowTest, LongStatusTextsWrapWithinTheWindowsWidth) {
    wrenfoldClient& client = build();
    client.show();
    ASSERT_TRUE(wait_until([&] { return client.isVisible(); }));
    const QSize size = client.size();
    ASSERT_EQ(size.width(), MAIN_WINDOW_WIDTH);
    QLabel* status = client.status_label();

    // The window keeps its width (and, where the lines fit, its height), and the label shows
    // every line of its text inside it.
    const auto fits = [&](const std::string& error, bool same_height) {
        SCOPED_TRACE(error);
        AuthResult refused;
        refused.error = error;
        emit client.auth_completed(refused);
        EXPECT_EQ(status->text().toStdString(), "Authentication failed: " + error);
        QCoreApplication::processEvents();
        EXPECT_EQ(client.width(), size.width());
        if (same_height) EXPECT_EQ(client.height(), size.height());
        const QRect area = client.centralWidget()->rect();
        const QRect label(status->mapTo(client.centralWidget(), QPoint(0, 0)), status->size());
        EXPECT_TRUE(area.contains(label)) << label.width() << "x" << label.height();
        EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    };

    // What the service says when an older browser tab finishes after a newer press.
    fits(
        "code challenge does not match previously saved code verifier (bad_code_verifier): "
        "the sign-in in this browser tab belongs to an earlier attempt; please try again",
        true);
    // A word longer than the line (a path, a token) is broken inside, not cut off.
    fits("/" + std::string(120, 'x'), true);

    browser_starts = false;
    client.login_button()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(client.size(), size);
    EXPECT_FALSE(client.sign_in_address()->isHidden());
    EXPECT_LE(client.sign_in_address()->width(), size.width());
    EXPECT_EQ(client.sign_in_address()->text(), opened_urls.back().toString());

    // More lines than the window has room for: it grows downwards as far as they need, never
    // sideways, and takes its height back with the next short text.
    fits(std::string(600, 'y'), false);
    EXPECT_GT(client.height(), size.height());
    fits("short", true);
}

}  // namespace
}  // namespace wrenfold::testing
