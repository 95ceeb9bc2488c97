/*
 * Implements Fernet token encryption and decryption on OpenSSL, plus the padded base64url coding
 * its keys and tokens use. The constructor decodes the key text and splits its 32 bytes into a
 * signing half and an encryption half, and the destructor wipes both. Both encrypt overloads
 * supply a time stamp and a random IV and pass on to encrypt_at_time, which lays out header,
 * AES-128-CBC ciphertext and HMAC, then base64-encodes the result. decrypt undoes the base64 and
 * checks length, version and HMAC before it decrypts. SecretText wipes its buffer on wipe, move
 * and destruction.
 */
#include "storage/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace wrenfold {
namespace {

constexpr unsigned char VERSION = 0x80;
// Bytes before the ciphertext: 1 + 8 + 16 = 25, with the IV at offset 9, where decrypt reads it.
constexpr std::size_t HEADER_SIZE = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t HMAC_SIZE = 32;
constexpr std::size_t BLOCK_SIZE = 16;
constexpr char KEY_ERROR[] = "Fernet key must be 32 url-safe base64-encoded bytes.";
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Frees the cipher context on every exit, including the throws after a failed OpenSSL call.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Either base64 alphabet; -1 for any other character.
int decode_char(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both '-' and '+' give 62, and both '_' and '/' give 63, so text in the standard alphabet
    // decodes to the same bytes.
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
}

std::array<unsigned char, HMAC_SIZE> hmac_sha256(const std::array<unsigned char, 16>& key,
                                                 const unsigned char* data, std::size_t size) {
    std::array<unsigned char, HMAC_SIZE> mac{};
    unsigned int mac_size = 0;
    // A result length other than 32 counts as failure too, so callers can always copy exactly
    // HMAC_SIZE bytes.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, mac.data(),
             &mac_size) == nullptr ||
        mac_size != HMAC_SIZE) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return mac;
}

}  // namespace

void SecretText::wipe() noexcept {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not optimise away; clear
    // alone would leave them in the buffer.
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        // Wipes this object's old secret before taking the other buffer, then wipes whatever the
        // moved-from string still holds.
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: a 32-byte key gives (32 + 2) / 3 * 4
    // = 44 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits, then reads four 6-bit alphabet indexes from the top
        // down.
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and "==": the byte 65 ('A') becomes "QQ==". Two
    // leftover bytes give three characters and one '='.
    if (rest == 1) {
        const unsigned v = data[i] << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64url_decode(std::string_view text) {
    // As Python's base64.urlsafe_b64decode (binascii.a2b_base64, not strict), through which the
    // reference implementation reads keys and tokens: a key saved by another tool with a line
    // end, or written in the standard alphabet, must open what it encrypted.
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // left keeps the bits of the previous character not yet emitted; every data character after
    // the first of a group completes one byte.
    unsigned left = 0;
    int quad = 0;  // data characters of the current group of four
    int pads = 0;
    for (const char ch : text) {
        if (ch == '=') {
            // Padding counts only after two data characters; a complete padding ends the input.
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        const int d = decode_char(static_cast<unsigned char>(ch));
        // Characters outside both alphabets, such as a line end, are skipped without affecting the
        // current group.
        if (d < 0) continue;
        // A data character resets the padding count, so a stray '=' in mid-text does not add to a
        // later ending.
        pads = 0;
        switch (quad) {
            case 0:
                left = static_cast<unsigned>(d);
                break;
            case 1:
                out += static_cast<char>((left << 2) | (static_cast<unsigned>(d) >> 4));
                left = static_cast<unsigned>(d) & 0x0f;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (static_cast<unsigned>(d) >> 2));
                left = static_cast<unsigned>(d) & 0x03;
                break;
            case 3:
                out += static_cast<char>((left << 6) | static_cast<unsigned>(d));
                left = 0;
                break;
        }
        quad = (quad + 1) % 4;
    }
    // Data characters left over mean the text did not end on a whole group: one (quad 1) cannot
    // form a byte, and two or three needed padding that never came. The partial output is wiped
    // before throwing.
    if (quad != 0) {
        OPENSSL_cleanse(out.data(), out.size());
        throw std::invalid_argument(quad == 1 ? "Invalid base64: a character too many"
                                              : "Invalid base64: incorrect padding");
    }
    return out;
}

Fernet::Fernet(std::string_view key) {
    std::string raw;
    try {
        raw = base64url_decode(key);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(KEY_ERROR);
    }
    if (raw.size() != 32) {
        OPENSSL_cleanse(raw.data(), raw.size());
        throw std::invalid_argument(KEY_ERROR);
    }
    std::memcpy(signing_key_.data(), raw.data(), 16);
    std::memcpy(encryption_key_.data(), raw.data() + 16, 16);
    OPENSSL_cleanse(raw.data(), raw.size());
}

Fernet::~Fernet() {
    OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
    OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

SecretText Fernet::generate_key() {
    std::array<unsigned char, 32> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    SecretText key(
        base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

std::string Fernet::encrypt(std::string_view plaintext) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock before the epoch is clamped to 0 instead of wrapping to a huge unsigned value.
    return encrypt(plaintext, static_cast<std::uint64_t>(now < 0 ? 0 : now));
}

std::string Fernet::encrypt(std::string_view plaintext, std::uint64_t timestamp) const {
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    return encrypt_at_time(plaintext, timestamp, iv);
}

std::string Fernet::encrypt_at_time(std::string_view plaintext, std::uint64_t timestamp,
                                    const std::array<unsigned char, 16>& iv) const {
    std::string token;
    // PKCS#7 always adds 1 to 16 bytes, so the room needed is the next whole block: 5 bytes of
    // plaintext take 16 and 16 bytes take 32. A 5-byte plaintext makes 25 + 16 + 32 = 73 bytes
    // before base64.
    token.resize(HEADER_SIZE + (plaintext.size() / BLOCK_SIZE + 1) * BLOCK_SIZE + HMAC_SIZE);
    auto* out = reinterpret_cast<unsigned char*>(token.data());
    out[0] = VERSION;
    // Big-endian time stamp: byte 1 holds the top 8 bits and byte 8 the lowest.
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(timestamp >> (56 - 8 * i));
    std::memcpy(out + 9, iv.data(), iv.size());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                           iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out + HEADER_SIZE, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + HEADER_SIZE + written, &final_written) != 1) {
        throw std::runtime_error("AES-128-CBC encryption failed");
    }
    const std::size_t signed_size = HEADER_SIZE + static_cast<std::size_t>(written + final_written);
    const auto mac = hmac_sha256(signing_key_, out, signed_size);
    std::memcpy(out + signed_size, mac.data(), mac.size());
    // Trims the buffer to the bytes actually written, so only the token is encoded.
    token.resize(signed_size + HMAC_SIZE);
    return base64url_encode(token);
}

std::string Fernet::decrypt(std::string_view token) const {
    std::string data;
    try {
        data = base64url_decode(token);
    } catch (const std::invalid_argument&) {
        throw InvalidToken();
    }
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    // The smallest valid token is 25 + 16 + 32 = 73 bytes, and the ciphertext between header and
    // MAC must be whole 16-byte blocks.
    if (data.size() < HEADER_SIZE + BLOCK_SIZE + HMAC_SIZE || in[0] != VERSION ||
        (data.size() - HEADER_SIZE - HMAC_SIZE) % BLOCK_SIZE != 0) {
        throw InvalidToken();
    }
    const std::size_t signed_size = data.size() - HMAC_SIZE;
    const auto mac = hmac_sha256(signing_key_, in, signed_size);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. The MAC is checked before
    // decryption, so altered ciphertext is rejected before its padding is ever examined.
    if (CRYPTO_memcmp(mac.data(), in + signed_size, HMAC_SIZE) != 0) throw InvalidToken();

    std::string plaintext;
    plaintext.resize(signed_size - HEADER_SIZE);
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), in + 9) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), out, &written, in + HEADER_SIZE,
                          static_cast<int>(signed_size - HEADER_SIZE)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        // Bad padding or a cipher failure wipes the partial plaintext, and every failure raises
        // the same textless InvalidToken.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw InvalidToken();
    }
    plaintext.resize(static_cast<std::size_t>(written + final_written));
    return plaintext;
}

}  // namespace wrenfold
