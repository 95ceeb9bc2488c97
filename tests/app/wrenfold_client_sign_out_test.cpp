// A sign-out that cannot delete the stored session. The session's folder is made read-only by a
// bind mount in this test's own mount namespace (test-env --sandbox): as root, a file mode
// stops no removal.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QLabel>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "window_test_support.h"

namespace wrenfold::testing {
namespace {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        const char* path = folder_.c_str();
        if (::mount(path, path, nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Empty when the folder is read-only now.
    const std::string& error() const { return error_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(ClientWindowTest, SignOutThatCannotDeleteTheStoredSessionShowsTheSignedOutLook) {
    store_session_of(ALICE);
    wrenfoldClient& client = build();
    ASSERT_EQ(client.login_button()->text().toStdString(), "Logout");
    const std::filesystem::path session_file = get_config_path("wrenfold_auth_token");
    ASSERT_TRUE(std::filesystem::exists(session_file));

    {
        ReadOnlyFolder read_only(session_file.parent_path());
        ASSERT_EQ(read_only.error(), "");
        client.login_button()->click();
        ASSERT_TRUE(std::filesystem::exists(session_file));
    }

    // Signed out here, and the window says so, together with what went wrong.
    EXPECT_FALSE(client.auth_service().is_authenticated());
    EXPECT_EQ(client.title_label()->text().toStdString(), "Thanks for downloading Wrenfold!");
    EXPECT_EQ(client.login_button()->text().toStdString(), "Login with Google");
    const std::string status = client.status_label()->text().toStdString();
    EXPECT_TRUE(status.starts_with("Signed out on this computer, but the stored session file "
                                   "could not be deleted (") &&
                status.find("Read-only file system") != std::string::npos)
        << status;
    EXPECT_EQ(opened_urls.size(), 0u);

    // As the look says, the next press starts a Google sign-in.
    client.login_button()->click();
    ASSERT_EQ(opened_urls.size(), 1u);
    EXPECT_EQ(client.status_label()->text().toStdString(), "Opening browser for authentication...");
}

}  // namespace
}  // namespace wrenfold::testing
