// The Credential Manager store under Wine: real CredWriteW / CredReadW calls, the entry's
// fields as other tools see them, the "user@service" rule and the missing-entry answer.
#include "platform/credential_store.h"

#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <cstring>
#include <string>

#include "platform/machine_info.h"
#include "platform/win32/credential_manager_store.h"
#include "win32_test.h"

using namespace wrenfold::platform;

namespace {

const std::string DATA_KEY = "q0m2v8Jr0vQx8s1cS7eT9yN3pL5kW4aB6dF2gH8jK0M=";

// Deleting a target that is not there counts as success, so tests can clear leftovers from an
// earlier run before and after themselves; any other CredDeleteW failure answers false, which
// these tests ignore.
bool delete_target(const wchar_t* target) {
    return CredDeleteW(target, CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
}

}  // namespace

WIN32_TEST(credential_store_round_trips_the_data_key_as_a_generic_credential) {
    // Starts from no entry, so a target left by an interrupted earlier run cannot make the write
    // or the read pass by accident.
    delete_target(L"wrenfold_test_roundtrip");
    auto store = make_credential_manager_store();
    CHECK(store->write("wrenfold_test_roundtrip", "encryption_key", DATA_KEY).status ==
          CredentialStatus::OK);
    const CredentialResult read = store->read("wrenfold_test_roundtrip", "encryption_key");
    CHECK(read.status == CredentialStatus::OK);
    CHECK_EQ(read.secret, DATA_KEY);

    // The entry as other programs see it: UTF-16LE blob without a terminator, 88 bytes.
    CREDENTIALW* raw = nullptr;
    // Reads the entry with the raw API rather than through the store, so the checks below cover
    // the layout other programs meet, not the store's own interpretation of it.
    CHECK(CredReadW(L"wrenfold_test_roundtrip", CRED_TYPE_GENERIC, 0, &raw));
    if (raw) {
        CHECK(raw->Type == CRED_TYPE_GENERIC);
        // The key has 44 characters at two bytes each in UTF-16LE, giving 88; a stored terminator
        // would make it 90.
        CHECK_EQ(raw->CredentialBlobSize, 88u);
        CHECK(raw->UserName && std::wstring(raw->UserName) == L"encryption_key");
        CHECK(raw->Persist == CRED_PERSIST_ENTERPRISE);
        // Dividing the byte count by 2 turns it into a count of two-byte wchar_t units, the width
        // wchar_t has on Windows.
        std::wstring blob(reinterpret_cast<const wchar_t*>(raw->CredentialBlob),
                          raw->CredentialBlobSize / 2);
        // The key is plain ASCII, so widening each char one by one yields exactly the UTF-16 text
        // the blob should hold.
        CHECK(blob == std::wstring(DATA_KEY.begin(), DATA_KEY.end()));
        // The CREDENTIALW that CredReadW returns is allocated by the system and must go back
        // through CredFree.
        CredFree(raw);
    }
    delete_target(L"wrenfold_test_roundtrip");
    // Also clears the user@service form, in case the store placed the entry there.
    delete_target(L"encryption_key@wrenfold_test_roundtrip");
}

WIN32_TEST(credential_store_reports_a_missing_target_as_not_found) {
    delete_target(L"wrenfold_test_missing");
    CREDENTIALW* raw = nullptr;
    // Proves with the raw API that the target really is absent, so the store's answer below is
    // judged against a known state.
    CHECK(!CredReadW(L"wrenfold_test_missing", CRED_TYPE_GENERIC, 0, &raw));
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));  // 1168
    const CredentialResult read =
        make_credential_manager_store()->read("wrenfold_test_missing", "encryption_key");
    CHECK(read.status == CredentialStatus::NOT_FOUND);
    // A missing entry is not a failure: both the secret and the error text stay empty.
    CHECK(read.secret.empty());
    CHECK(read.error.empty());
}

WIN32_TEST(credential_store_keeps_another_user_name_under_user_at_service) {
    delete_target(L"wrenfold_test_users");
    delete_target(L"alice@wrenfold_test_users");
    delete_target(L"bob@wrenfold_test_users");
    auto store = make_credential_manager_store();
    CHECK(store->write("wrenfold_test_users", "alice", "secret-a").status == CredentialStatus::OK);
    // A second write with a different user name takes over the bare target.
    CHECK(store->write("wrenfold_test_users", "bob", "secret-b").status == CredentialStatus::OK);

    // The bare target now belongs to bob; alice's secret was saved again under alice@service.
    CHECK_EQ(store->read("wrenfold_test_users", "bob").secret, std::string("secret-b"));
    CHECK_EQ(store->read("wrenfold_test_users", "alice").secret, std::string("secret-a"));
    CREDENTIALW* raw = nullptr;
    // Confirms through the raw API that alice's entry exists under the combined "user@service"
    // target.
    CHECK(CredReadW(L"alice@wrenfold_test_users", CRED_TYPE_GENERIC, 0, &raw));
    if (raw) CredFree(raw);
    // A user name that neither the bare target nor any user@service target holds reads as
    // NOT_FOUND.
    CHECK(store->read("wrenfold_test_users", "carol").status == CredentialStatus::NOT_FOUND);
    delete_target(L"wrenfold_test_users");
    delete_target(L"alice@wrenfold_test_users");
    delete_target(L"bob@wrenfold_test_users");
}

WIN32_TEST(credential_store_reads_non_ascii_and_utf8_blobs) {
    delete_target(L"wrenfold_test_text");
    auto store = make_credential_manager_store();
    const std::string text = "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x98\x80";  // "päss € 😀"
    CHECK(store->write("wrenfold_test_text", "u", text).status == CredentialStatus::OK);
    CHECK_EQ(store->read("wrenfold_test_text", "u").secret, text);

    // A blob that another tool wrote as UTF-8 (odd length, so not UTF-16).
    const char utf8[] = "abc";
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<wchar_t*>(L"wrenfold_test_text");
    c.UserName = const_cast<wchar_t*>(L"u");
    // Three bytes cannot be whole UTF-16 units, so the store must read this blob as bytes rather
    // than as UTF-16.
    c.CredentialBlobSize = 3;
    c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(utf8));
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // Overwrites the entry the store wrote above, with a different Persist value than the store
    // uses.
    CHECK(CredWriteW(&c, 0));
    CHECK_EQ(store->read("wrenfold_test_text", "u").secret, std::string("abc"));
    delete_target(L"wrenfold_test_text");
    delete_target(L"u@wrenfold_test_text");
}

WIN32_TEST(setup_keyring_selects_the_credential_manager) {
    // get_keyring is read only after setup_keyring has chosen the store.
    setup_keyring();
    auto store = get_keyring();
    CHECK(store != nullptr);
    delete_target(L"wrenfold_test_keyring");
    CHECK(store->write("wrenfold_test_keyring", "encryption_key", DATA_KEY).status ==
          CredentialStatus::OK);
    CHECK_EQ(store->read("wrenfold_test_keyring", "encryption_key").secret, DATA_KEY);
    delete_target(L"wrenfold_test_keyring");
}

WIN32_TEST(machine_description_names_windows_and_the_user) {
    const MachineDescription first = describe_machine();
    const MachineDescription second = describe_machine();
    CHECK_EQ(first.platform, std::string("Windows"));
    CHECK(!first.machine.empty());
    CHECK(!first.username.empty());
    CHECK(first.error.empty());
    // Two calls agree on user and processor, so neither value changes from one description to the
    // next.
    CHECK(first.username == second.username && first.processor == second.processor);
}
