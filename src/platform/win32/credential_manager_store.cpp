// The Windows Credential Manager: one generic credential per secret, blob in UTF-16LE.
#include "platform/win32/credential_manager_store.h"

#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/credential_store.h"
#include "platform/win32/win32_errors.h"

namespace wrenfold::platform {
namespace {

constexpr wchar_t COMMENT[] = L"Stored by Wrenfold";

// Converts UTF-8 to UTF-16 in two passes: the first call with a null buffer only measures, and the
// second fills a string of exactly that size. A measuring result of zero or less yields an empty
// string rather than an error.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            size);
    }
    return wide;
}

// Does the same two-pass conversion in the other direction. The length is explicit, so no
// terminator is needed and embedded nulls are converted like any other character.
std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

// SecureZeroMemory overwrites the characters in place before clear(), and the compiler may not
// drop it as a dead store the way it could a plain loop.
void wipe_wide(std::wstring& text) noexcept {
    if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

// "CredWriteW failed: Element not found (1168)": the system's sentence without its period.
std::string system_error_text(const char* call, DWORD code) {
    // Trailing periods and spaces are stripped from the system text. When the system has no
    // message for the code, the result is just the call, "failed" and the code, e.g. "CredWriteW
    // failed (5)".
    std::string text = std::string(call) + " failed";
    std::string message = system_message(code);
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
    if (!message.empty()) text += ": " + message;
    return text + " (" + std::to_string(code) + ")";
}

// Every code other than a missing logon session counts as FAILED. read_target answers
// ERROR_NOT_FOUND itself before it calls this.
CredentialStatus status_of(DWORD code) {
    // No logon session (a service account, a network logon): there is no store for this user.
    return code == ERROR_NO_SUCH_LOGON_SESSION ? CredentialStatus::UNAVAILABLE
                                               : CredentialStatus::FAILED;
}

// CredReadW allocates the credential, so it must go back through CredFree. The blob is zeroed
// first so the secret does not linger in freed memory, and an empty or null blob is not touched.
struct CredentialDeleter {
    void operator()(CREDENTIALW* c) const noexcept {
        if (c->CredentialBlob && c->CredentialBlobSize) {
            SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
        }
        CredFree(c);
    }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialDeleter>;

// Result of one lookup: credential is set only when status is OK, and error is filled only for
// statuses other than OK and NOT_FOUND.
struct Found {
    CredentialStatus status = CredentialStatus::NOT_FOUND;
    CredentialPtr credential;
    std::string error;
};

Found read_target(const std::wstring& target) {
    CREDENTIALW* raw = nullptr;
    if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
        return {CredentialStatus::OK, CredentialPtr(raw), {}};
    }
    const DWORD code = GetLastError();
    // A missing target is an ordinary outcome with no error text, so read() can go on to try the
    // "user@service" name.
    if (code == ERROR_NOT_FOUND) return {CredentialStatus::NOT_FOUND, nullptr, {}};
    return {status_of(code), nullptr, system_error_text("CredReadW", code)};
}

std::wstring user_name_of(const CREDENTIALW& c) {
    return c.UserName ? std::wstring(c.UserName) : std::wstring();
}

// The blob is UTF-16LE as written here; a blob that is not valid UTF-16 is taken as UTF-8, the
// way credentials written by other tools sometimes are.
std::string secret_of(const CREDENTIALW& c) {
    // An even-sized blob is copied into a wide string, using memcpy so the byte pointer needs no
    // wchar_t alignment. It is then measured with WC_ERR_INVALID_CHARS, so an unpaired surrogate
    // makes the measure 0. For example, a 5-byte blob goes straight to the raw-bytes return, while
    // a 6-byte blob is first tried as 3 UTF-16 units.
    const auto* bytes = reinterpret_cast<const char*>(c.CredentialBlob);
    const std::size_t size = c.CredentialBlobSize;
    if (size % 2 == 0) {
        std::wstring wide(size / 2, L'\0');
        if (size) std::memcpy(wide.data(), bytes, size);
        const int needed =
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
        // A zero-length blob measures 0 but is valid, so wide.empty() lets it through as an empty
        // secret instead of falling back to raw bytes.
        if (needed > 0 || wide.empty()) {
            std::string out = narrow(wide.data(), wide.size());
            wipe_wide(wide);
            return out;
        }
        wipe_wide(wide);
    }
    return std::string(bytes, size);
}

// The blob is stored as UTF-16 code units without a terminator, so its byte size is twice the unit
// count. A write to an existing generic target of the same name replaces it.
CredentialResult write_target(const std::wstring& target, const std::wstring& username,
                              std::string_view secret) {
    std::wstring blob = widen(secret);
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<wchar_t*>(target.c_str());
    c.Comment = const_cast<wchar_t*>(COMMENT);
    c.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    c.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    c.Persist = CRED_PERSIST_ENTERPRISE;
    c.UserName = const_cast<wchar_t*>(username.c_str());
    const BOOL ok = CredWriteW(&c, 0);
    // The error code is read right after the call, before the blob is wiped, so nothing in between
    // can change it.
    const DWORD code = ok ? 0 : GetLastError();
    wipe_wide(blob);
    if (!ok) return {status_of(code), {}, system_error_text("CredWriteW", code)};
    return {CredentialStatus::OK, {}, {}};
}

// For example, user "ann" and service "mail" give "ann@mail"; an empty user name gives "@mail".
std::wstring compound_target(const std::wstring& username, const std::wstring& service) {
    return username + L"@" + service;
}

class CredentialManagerStore final : public CredentialStore {
public:
    // Looks first under the bare service name. It falls back to the compound name when that entry
    // is missing, or when a non-empty user name differs from the entry's. An empty user name takes
    // whatever the bare entry holds. For example, if "mail" belongs to "bob" and "ann" is asked
    // for, "ann@mail" is read, and NOT_FOUND there is returned as is.
    CredentialResult read(std::string_view service, std::string_view username) override {
        const std::wstring s = widen(service);
        const std::wstring u = widen(username);
        Found found = read_target(s);
        if (found.status != CredentialStatus::OK && found.status != CredentialStatus::NOT_FOUND) {
            return {found.status, {}, found.error};
        }
        // An entry under the bare service name that belongs to another user name: the one for
        // this user name then lives under "user@service".
        if (found.status == CredentialStatus::NOT_FOUND ||
            (!u.empty() && user_name_of(*found.credential) != u)) {
            found = read_target(compound_target(u, s));
            if (found.status != CredentialStatus::OK) return {found.status, {}, found.error};
        }
        // Both paths reach this point only with status OK, so found.credential is set.
        return {CredentialStatus::OK, secret_of(*found.credential), {}};
    }

    // Whatever sits under the bare service name is first copied to its own owner's compound name,
    // and then the bare name is rewritten for the new user. For example, with "mail" held by
    // "bob", writing for "ann" copies bob's secret to "bob@mail", and a later read for "bob" finds
    // it there because the bare entry now names "ann".
    CredentialResult write(std::string_view service, std::string_view username,
                           std::string_view secret) override {
        const std::wstring s = widen(service);
        Found existing = read_target(s);
        if (existing.status != CredentialStatus::OK &&
            existing.status != CredentialStatus::NOT_FOUND) {
            return {existing.status, {}, existing.error};
        }
        if (existing.status == CredentialStatus::OK) {
            // Keep what is about to be replaced reachable under its own "user@service" name.
            const std::wstring old_user = user_name_of(*existing.credential);
            std::string old_secret = secret_of(*existing.credential);
            CredentialResult kept =
                write_target(compound_target(old_user, s), old_user, old_secret);
            // The plaintext copy of the old secret is wiped before either return, whether or not
            // the copy was written.
            wipe_secret(old_secret);
            // If the copy fails, the bare entry has not been touched yet, so the old secret is
            // still readable under its original name.
            if (kept.status != CredentialStatus::OK) return kept;
        }
        return write_target(s, widen(username), secret);
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_manager_store() {
    return std::make_unique<CredentialManagerStore>();
}

// On this build the platform-neutral factory resolves to the Credential Manager store.
std::unique_ptr<CredentialStore> make_platform_credential_store() {
    return make_credential_manager_store();
}

}  // namespace wrenfold::platform
