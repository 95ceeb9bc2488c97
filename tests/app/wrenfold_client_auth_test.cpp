#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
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

    // No browser could be started: the address is there to copy, as plain text.
    browser_starts = false;
    client.login_button()->click();
    ASSERT_EQ(opened_urls.size(), 1u);
    const QString status = client.status_label()->text();
    EXPECT_TRUE(status.startsWith("Could not open a web browser.")) << status.toStdString();
    EXPECT_TRUE(status.endsWith(opened_urls[0].toString())) << status.toStdString();
    EXPECT_EQ(client.status_label()->textInteractionFlags(), Qt::TextSelectableByMouse);
    EXPECT_EQ(client.status_label()->textFormat(), Qt::PlainText);

    // The service refuses the code.
    std::thread([&] { client.on_auth_callback("a-code-nobody-issued"); }).join();
    ASSERT_TRUE(wait_until(
        [&] { return client.status_label()->text().startsWith("Authentication failed: "); }));
    EXPECT_GT(client.status_label()->text().size(), QString("Authentication failed: ").size());
    EXPECT_EQ(client.status_label()->textInteractionFlags(), Qt::NoTextInteraction);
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

}  // namespace
}  // namespace wrenfold::testing
