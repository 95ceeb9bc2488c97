// Fernet against the published vector and against Debian's python3-cryptography.
#include "storage/fernet.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "storage_test_support.h"

namespace wrenfold {
namespace {

using test::run_python;

// The published Fernet test vectors (generate.json / verify.json).
constexpr char SPEC_SECRET[] = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
// MatchesThePublishedVector rebuilds this token byte for byte from SPEC_SECRET, SPEC_TIME,
// counting_iv() and "hello".
constexpr char SPEC_TOKEN[] =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
    "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t SPEC_TIME = 499162800;  // 1985-10-26T01:20:00-07:00

// The IV 0, 1, ..., 15, with which the published token was made.
std::array<unsigned char, 16> counting_iv() {
    std::array<unsigned char, 16> iv{};
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
    return iv;
}

// Re-signs raw token bytes with the signing half of `key`, so that a test can reach the checks
// that come after the HMAC.
std::string sign(std::string body, const std::string& key) {
    // The decoded key is 32 bytes: HMAC-SHA256 is keyed with the first 16, and its 32-byte tag is
    // appended to the body before re-encoding.
    const std::string raw = base64url_decode(key);
    unsigned char mac[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), raw.data(), 16, reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), mac, &size);
    body.append(reinterpret_cast<const char*>(mac), 32);
    return base64url_encode(body);
}

// AES-128-CBC of whole blocks with no padding added, under the encryption half of `key`.
std::string raw_cbc(const std::string& blocks, const std::string& key,
                    const std::array<unsigned char, 16>& iv) {
    // The cipher is keyed with bytes 16 to 31 of the decoded key, the half sign() leaves out.
    const std::string raw = base64url_decode(key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(blocks.size(), '\0');
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(raw.data()) + 16, iv.data());
    // Padding is off, so no PKCS#7 block is added and callers must pass whole 16-byte blocks; the
    // output buffer is sized to the input.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(blocks.data()),
                      static_cast<int>(blocks.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Builds the 25-byte token header: the version byte, the time as 8 big-endian bytes, then the IV.
// The shift starts at 56, so time 0x0102 becomes 00 00 00 00 00 00 01 02.
std::string header(std::uint64_t time, const std::array<unsigned char, 16>& iv,
                   unsigned char version = 0x80) {
    std::string h(1, static_cast<char>(version));
    for (int i = 0; i < 8; ++i) h += static_cast<char>(time >> (56 - 8 * i));
    h.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    return h;
}

TEST(Fernet, MatchesThePublishedVector) {
    const Fernet f(SPEC_SECRET);
    EXPECT_EQ(f.encrypt_at_time("hello", SPEC_TIME, counting_iv()), SPEC_TOKEN);
    EXPECT_EQ(f.decrypt(SPEC_TOKEN), "hello");
}

TEST(Fernet, InteroperatesWithPythonCryptography) {
    const SecretText key = Fernet::generate_key();
    // 32 bytes in base64 take 11 four-character groups, 44 characters. The last group carries 2
    // bytes, so it ends in one '='.
    ASSERT_EQ(key.str().size(), 44u);
    ASSERT_EQ(key.str().back(), '=');
    const Fernet ours(key.view());
    // Lengths 15, 16 and 17 straddle the first block boundary. Empty, multi-byte UTF-8 and a long
    // non-printable text cover the other edges.
    const std::vector<std::string> texts = {"",
                                            "a",
                                            std::string(15, 'x'),
                                            std::string(16, 'y'),
                                            std::string(17, 'z'),
                                            "caf\xC3\xA9 \xF0\x9F\x98\x80 {\"json\": [1, 2]}",
                                            std::string(1000, '\x01')};

    Json input = {{"key", key.str()}, {"tokens", Json::array()}, {"texts", Json::array()}};
    for (const auto& t : texts) {
        input["tokens"].push_back(ours.encrypt(t));
        // Texts travel as base64url so that bytes such as 0x01 or raw UTF-8 pass through JSON
        // unchanged.
        input["texts"].push_back(base64url_encode(t));
    }
    input["time"] = 1234567890;
    input["iv"] = base64url_encode(std::string("0123456789abcdef"));
    // The script decrypts our tokens, encrypts the texts its own way, and encrypts them again at a
    // fixed time and IV. That makes both implementations produce comparable tokens.
    const Json out = run_python(R"(
f = Fernet(data["key"].encode())
ours = [base64.urlsafe_b64encode(f.decrypt(t.encode())).decode() for t in data["tokens"]]
theirs = [f.encrypt(base64.urlsafe_b64decode(t)).decode() for t in data["texts"]]
iv = base64.urlsafe_b64decode(data["iv"])
fixed = [f._encrypt_from_parts(base64.urlsafe_b64decode(t), data["time"], iv).decode() for t in data["texts"]]
print(json.dumps({"ours": ours, "theirs": theirs, "fixed": fixed}))
)",
                                input);

    std::array<unsigned char, 16> iv{};
    std::memcpy(iv.data(), "0123456789abcdef", 16);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(base64url_decode(out["ours"][i].get<std::string>()),
                  texts[i]);  // ours decrypt there
        EXPECT_EQ(ours.decrypt(out["theirs"][i].get<std::string>()),
                  texts[i]);  // theirs decrypt here
        // With time and IV fixed, encryption is deterministic, so the two tokens must agree
        // character for character.
        EXPECT_EQ(ours.encrypt_at_time(texts[i], 1234567890, iv),
                  out["fixed"][i].get<std::string>());
    }
}

TEST(Fernet, TokenLengthFollowsTheBlockCount) {
    const Fernet f(SPEC_SECRET);
    for (std::size_t n = 0; n < 70; ++n) {
        // A token has 57 fixed bytes (1 + 8 + 16 + 32). PKCS#7 always adds 1 to 16 bytes, so the
        // ciphertext is 16 * (n / 16 + 1), and padded base64 gives 4 * ceil(bytes / 3). For n = 0:
        // 57 + 16 = 73, (73 + 2) / 3 = 25, giving 100 characters.
        const std::size_t expected = 4 * ((57 + 16 * (n / 16 + 1) + 2) / 3);
        EXPECT_EQ(f.encrypt(std::string(n, 'a')).size(), expected) << n;
    }
    EXPECT_EQ(f.encrypt("").size(), 100u);
}

TEST(Fernet, RefusesDamagedTokensWithoutAText) {
    const std::string key = SPEC_SECRET;
    const SecretText other = Fernet::generate_key();
    // Raw layout: byte 0 is the version, 1–8 the time, 9–24 the IV, then ciphertext, with the last
    // 32 bytes the HMAC. flip(5), flip(12) and flip(30) land in the time, IV and ciphertext.
    const std::string raw = base64url_decode(SPEC_TOKEN);
    // Toggles the lowest bit of one byte and re-encodes without re-signing, so each of these must
    // fail at least the HMAC check.
    auto flip = [&](std::size_t at) {
        std::string r = raw;
        r[at] = static_cast<char>(r[at] ^ 1);
        return base64url_encode(r);
    };
    const auto iv = counting_iv();
    // A last block that decrypts to ...0x00: no valid PKCS#7 padding, yet correctly signed.
    const std::string bad_padding =
        sign(header(SPEC_TIME, iv) + raw_cbc(std::string(16, '\0'), key, iv), key);
    // A body of 17 bytes: not whole blocks.
    const std::string ragged =
        sign(header(SPEC_TIME, iv) + raw_cbc(std::string(16, 'a'), key, iv) + "x", key);
    // The 16 ciphertext bytes that follow the spec token's 25-byte header, under a header with
    // version 0x81 and a valid signature: only the version is wrong.
    const std::string wrong_version =
        sign(header(SPEC_TIME, iv, 0x81) + base64url_decode(SPEC_TOKEN).substr(25, 16), key);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version byte changed", flip(0)},
        {"time stamp changed", flip(5)},
        {"IV changed", flip(12)},
        {"ciphertext changed", flip(30)},
        {"HMAC changed", flip(raw.size() - 1)},
        {"signed with 0x81", wrong_version},
        {"bad padding under a valid HMAC", bad_padding},
        {"ragged ciphertext under a valid HMAC", ragged},
        {"cut short", base64url_encode(raw.substr(0, 56))},
        {"not base64", std::string(SPEC_TOKEN).replace(10, 1, "!")},
        {"unpadded", std::string(SPEC_TOKEN).substr(0, std::strlen(SPEC_TOKEN) - 2)},
        {"empty", ""},
    };
    const Fernet f(key);
    // Every case must throw InvalidToken with an empty message, so the error never says which
    // check refused the token.
    for (const auto& [name, token] : cases) {
        try {
            f.decrypt(token);
            ADD_FAILURE() << name << ": accepted";
        } catch (const InvalidToken& e) {
            EXPECT_STREQ(e.what(), "") << name;
        }
    }
    try {
        Fernet(other.view()).decrypt(SPEC_TOKEN);
        ADD_FAILURE() << "another key: accepted";
    } catch (const InvalidToken& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(Fernet, RefusesKeysThatAreNot32Bytes) {
    const std::string good = SPEC_SECRET;
    // In order: empty, unpadded 43 characters, 31 decoded bytes (30 from 40 characters plus 1 from
    // "AA=="), malformed padding, and padding only.
    for (const std::string& key : {std::string(), good.substr(0, 43), good.substr(0, 40) + "AA==",
                                   good.substr(0, 42) + "=", std::string(44, '=')}) {
        try {
            const Fernet f(key);
            ADD_FAILURE() << "accepted " << key.size() << " characters";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Fernet key must be 32 url-safe base64-encoded bytes.");
        }
    }
}

// Keys saved by other tools and tokens written by the earlier client are read exactly as the
// reference implementation reads them: what it opens opens here, what it refuses is refused.
TEST(Fernet, ReadsKeysAndTokensAsTheReferenceDoes) {
    const std::string key = SPEC_SECRET;  // holds both "-" and "_"
    const std::string token = SPEC_TOKEN;
    // Maps the URL-safe characters '-' and '_' to the standard alphabet's '+' and '/'.
    auto standard_alphabet = [](std::string text) {
        for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
        return text;
    };
    // Which of these are accepted is not asserted here, apart from the two cases checked at the
    // end. Each must simply get the same verdict as the Python reference.
    const std::vector<std::string> keys = {
        key,
        key + "\n",
        key + "\r\n",
        " " + key + "\t",
        standard_alphabet(key),
        key.substr(0, 20) + "\n" + key.substr(20),
        key + "A",  // after a complete padding, input ends
        key.substr(0, 43),
        key.substr(0, 43) + "==",
        key.substr(0, 42) + "=",
        key + "AAAA",
        "!" + key.substr(1),
    };
    const std::vector<std::string> tokens = {
        token,
        token + "\n",
        standard_alphabet(token),
        token.substr(0, token.size() - 2),
        token.substr(0, 10) + "!" + token.substr(10),
        token.substr(0, 10) + "!" + token.substr(11),
        token + "==",
        token.substr(0, 40),
    };
    // Reports, for each key, whether the reference constructor accepts it, and for each token its
    // plaintext or None when refused.
    const Json theirs = run_python(R"(
def key_ok(k):
    try:
        Fernet(k.encode())
        return True
    except ValueError:
        return False
def opened(t):
    try:
        return Fernet(data["key"].encode()).decrypt(t.encode()).decode()
    except InvalidToken:
        return None
print(json.dumps({"keys": [key_ok(k) for k in data["keys"]],
                  "tokens": [opened(t) for t in data["tokens"]]}))
)",
                                   Json{{"key", key}, {"keys", keys}, {"tokens", tokens}});

    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE("key " + std::to_string(i));
        bool ours = true;
        try {
            const Fernet f(keys[i]);
        } catch (const std::invalid_argument&) {
            ours = false;
        }
        // Acceptance and refusal must both agree with the reference.
        EXPECT_EQ(ours, theirs["keys"][i].get<bool>());
    }
    const Fernet f(key);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE("token " + std::to_string(i));
        // null stands for a refused token, matching the None that Python serialises as JSON null.
        Json ours = nullptr;
        try {
            ours = f.decrypt(tokens[i]);
        } catch (const InvalidToken&) {
        }
        EXPECT_EQ(ours, theirs["tokens"][i]);
    }
    // The cases that matter most, should the reference ever change its mind.
    EXPECT_TRUE(theirs["keys"][1].get<bool>());
    EXPECT_TRUE(theirs["keys"][4].get<bool>());
}

}  // namespace
}  // namespace wrenfold
