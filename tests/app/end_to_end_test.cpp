// The whole client as a user meets it, with nothing replaced but the hosted services: the real
// program under Xvfb with a window manager, a tray host, a keyring, a speaking "microphone",
// the default browser and loopback stand-ins of sign-in, database, transcription and release
// manifest at its compiled-in addresses (test-env --sandbox). Sign in through the browser,
// dictate into another application's text field, exit from the tray, start again signed in
// from the stored session, dictate once more.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/config.h"
#include "harness/scenario.h"

using namespace wrenfold::testing;

namespace {

// The recording reached the backend intact: strict upload checks passed (done by the stand-in)
// and the audio is the speech that was played.
void expect_upload(const nlohmann::json& report, std::size_t nth, const Speech& speech) {
    ASSERT_GE(report["uploads"].size(), nth) << report.dump(2);
    const nlohmann::json& upload = report["uploads"][nth - 1];
    EXPECT_TRUE(upload["problems"].empty()) << upload.dump(2);
    const auto samples = read_wav_samples(upload["wav"]);
    EXPECT_GT(speech_match(samples, speech), 0.8)
        << "the uploaded audio is not the played speech (" << samples.size() << " samples)";
}

TEST(EndToEnd, SignInDictateExitRestartSignedInAndDictateAgain) {
    StandIns stand_ins;
    ASSERT_TRUE(stand_ins.ready());
    TrayHost tray;
    ASSERT_TRUE(tray.ready());
    const Speech speech =
        make_speech("Testing one, two, three. The quick brown fox jumps over the lazy dog.");
    const nlohmann::json user = stand_ins.report()["user"];
    Receiver receiver;  // another application's text field, open through both runs
    const std::string first_text = "Ça marche déjà: naïve café, crème brûlée 😀";
    const std::string second_text = "Zweite Runde, Grüße aus Köln 🎉";
    std::string logs;

    {
        stand_ins.answer_transcription(first_text);
        Client client;
        ASSERT_TRUE(client.wait_for_log("First run of " + std::string(wrenfold::APP_VERSION)))
            << client.log();
        ASSERT_TRUE(sign_in(client, stand_ins));
        ASSERT_EQ(browser_opened().size(), 1u);
        const std::regex authorize(
            "^" + std::string(wrenfold::SUPABASE_URL) +
            R"(/auth/v1/authorize\?provider=google&redirect_to=http%3A//localhost%3A\d+/auth/callback)"
            R"(&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256$)");
        EXPECT_TRUE(std::regex_match(browser_opened().front(), authorize))
            << browser_opened().front();
        EXPECT_EQ(stand_ins.supabase_count("token:pkce"), 1);
        EXPECT_EQ(stand_ins.supabase_count("rpc:update_user_app_activity"), 1);

        ASSERT_TRUE(dictate(client, receiver, speech, 1));
        EXPECT_TRUE(receiver.wait_for_text(first_text, 90s))
            << "the receiver holds \"" << receiver.text() << "\"\n"
            << client.log();
        expect_upload(stand_ins.report(), 1, speech);

        ASSERT_TRUE(choose_tray_entry("Exit"));
        EXPECT_EQ(client.wait_exit(30s), 0) << client.log();
        logs += client.log();
    }

    {
        stand_ins.answer_transcription(second_text);
        Client client;
        ASSERT_TRUE(client.wait_for_log("Subsequent run of " + std::string(wrenfold::APP_VERSION)))
            << client.log();
        EXPECT_FALSE(main_window_visible());
        // The stored session signs the user in: the start reports the activity, no browser.
        EXPECT_TRUE(poll_until(
            [&] { return stand_ins.supabase_count("rpc:update_user_app_activity") == 2; }, 30s));
        EXPECT_EQ(browser_opened().size(), 1u);
        // Mapping a window takes its time: one shown at start is mapped once the tray icon is.
        EXPECT_TRUE(poll_until([] { return tray_icon_of(CLIENT_APP).has_value(); }, 20s));
        EXPECT_FALSE(main_window_visible());
        ASSERT_TRUE(choose_tray_entry("Show main window"));
        EXPECT_TRUE(poll_until([&] { return shows_signed_in(user); }, 30s)) << client.log();

        ASSERT_TRUE(dictate(client, receiver, speech, 1));
        EXPECT_TRUE(receiver.wait_for_text(first_text + second_text, 90s))
            << "the receiver holds \"" << receiver.text() << "\"\n"
            << client.log();
        expect_upload(stand_ins.report(), 2, speech);

        ASSERT_TRUE(choose_tray_entry("Exit"));
        EXPECT_EQ(client.wait_exit(30s), 0) << client.log();
        logs += client.log();
    }
    EXPECT_TRUE(holds_no_secret(logs, stand_ins));
    EXPECT_TRUE(stand_ins.report()["problems"].empty()) << stand_ins.report().dump(2);
}

}  // namespace
