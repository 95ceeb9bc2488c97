#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Fernet tokens (the published format) on OpenSSL libcrypto:
//   base64url-with-padding( 0x80 | timestamp (u64, big endian) | IV (16) | AES-128-CBC PKCS#7
//                           ciphertext | HMAC-SHA256 of everything before it )
// The key is 32 bytes, the first 16 for signing and the last 16 for encryption, handled as its
// 44-character padded base64url text. Tokens carry no time limit here.
namespace wrenfold {

// A token that is malformed, cut short, of another version, signed under another key or badly
// padded. Deliberately carries no text: what exactly failed is nobody's business.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("") {}
};

// A std::string that overwrites its buffer when it goes away; for keys and other secrets.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    const std::string& str() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    void wipe() noexcept;

private:
    std::string text_;
};

class Fernet {
public:
    // Throws std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.") when
    // `key` does not decode to exactly 32 bytes.
    explicit Fernet(std::string_view key);
    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;
    ~Fernet();

    // 32 bytes from the system's secure random source, as 44 characters of padded base64url.
    static SecretText generate_key();

    // A token stamped with the current time (or `timestamp`) and a fresh random IV.
    std::string encrypt(std::string_view plaintext) const;
    std::string encrypt(std::string_view plaintext, std::uint64_t timestamp) const;
    // The same with a given time stamp and IV (fixed tokens for tests and interoperability).
    std::string encrypt_at_time(std::string_view plaintext, std::uint64_t timestamp,
                                const std::array<unsigned char, 16>& iv) const;
    // Checks the HMAC (in constant time) before it decrypts. Throws InvalidToken.
    std::string decrypt(std::string_view token) const;

private:
    std::array<unsigned char, 16> signing_key_{};
    std::array<unsigned char, 16> encryption_key_{};
};

// Padded base64url, the alphabet of Fernet keys and tokens.
std::string base64url_encode(std::string_view bytes);
// Decodes keys and tokens as the reference implementation does (Python's
// base64.urlsafe_b64decode): both alphabets ("-_" and "+/"), other characters skipped, input
// ending at the first complete "=" padding. Throws std::invalid_argument when the data
// characters do not end on a whole group (a padding missing, or one character too many).
std::string base64url_decode(std::string_view text);

}  // namespace wrenfold
