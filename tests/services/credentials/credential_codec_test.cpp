// The key check, the stored form of secrets (UTF-16LE with its size limit and
// reading rules), request-credential trimming and the secret buffer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/credentials/credential_store.hpp"

namespace velnara::credentials {
namespace {

// Writes the low byte first by shifting, so the result does not depend on the byte order of the
// machine: 0xD83D becomes 3D D8.
std::vector<std::uint8_t> units_le(std::initializer_list<std::uint16_t> units) {
    std::vector<std::uint8_t> bytes;
    for (auto u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

TEST(CredentialKey, AcceptsOnlyTheKeyAlphabetAndLength) {
    // The id is given in capitals and the key comes out in lower case, so one id gives one key
    // however it was written. The key's length is 6 for "model:" plus 36 for the id, 42 in all.
    const auto id = json::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
    EXPECT_EQ(model_credential_key(id), "model:67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(model_credential_key(id).size(), 42u);
    EXPECT_TRUE(validate_credential_id(model_credential_key(id)));
    EXPECT_EQ(credential_target_name("model:x", "Velnara"), "model:x.Velnara");

    EXPECT_TRUE(validate_credential_id("a"));
    EXPECT_TRUE(validate_credential_id("A-z_0.9:"));
    EXPECT_TRUE(validate_credential_id(std::string(160, 'k')));
    // The elements are std::string so that "a\0b" can be given with its length of 3. As a bare
    // literal it would end at the NUL and become the valid key "a".
    for (std::string bad :
         {std::string(), std::string(161, 'k'), std::string("model: x"), std::string("model/x"),
          std::string("caf\u00e9"), std::string("a\0b", 3), std::string("key+1")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(validate_credential_id(bad));
    }
}

TEST(SecretEncoding, RoundTripsThroughUtf16LittleEndian) {
    const std::string samples[] = {"sk-abc123", "\u5bc6\u94a5", "key \U0001F511 end", "x"};
    for (const auto& text : samples) {
        SCOPED_TRACE(text);
        auto blob = encode_secret_utf16le(text);
        ASSERT_TRUE(blob.has_value());
        auto back = decode_secret_utf16le(blob->bytes());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->view(), text);
    }
    // The bytes are pinned as well, since a round trip would also pass if both directions shared a
    // mistake. U+1F511 less 0x10000 is 0xF511, whose upper ten bits 0x3D and lower ten bits 0x111
    // give the pair D83D DD11.
    auto blob = encode_secret_utf16le("A\U0001F511");
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(blob->bytes().begin(), blob->bytes().end()),
              units_le({0x0041, 0xD83D, 0xDD11}));
}

// New secrets are stored as their UTF-8 text; both forms read back by the
// form they were stored in.
TEST(SecretEncoding, StoredFormsReadBackByTheirForm) {
    const std::string text = "key \U0001F511 \u5bc6";
    auto utf8 = encode_secret_utf8(text);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->view(), text);
    EXPECT_EQ(decode_stored_secret(utf8->bytes(), SecretEncoding::Utf8)->view(), text);
    auto utf16 = encode_secret_utf16le(text);
    EXPECT_EQ(decode_stored_secret(utf16->bytes(), SecretEncoding::Utf16le)->view(), text);
    // Bytes that are not of the recorded form are refused, not guessed at.
    const std::uint8_t not_utf8[] = {0x73, 0xff, 0x6b};
    // The same three bytes fail both readings: 0xff occurs nowhere in UTF-8, and an odd number of
    // bytes cannot be split into two-byte units.
    EXPECT_EQ(decode_stored_secret(not_utf8, SecretEncoding::Utf8).error(),
              CredentialError::Unavailable);
    EXPECT_EQ(decode_stored_secret(not_utf8, SecretEncoding::Utf16le).error(),
              CredentialError::Unavailable);
}

TEST(SecretEncoding, LimitIs1280CodeUnitsInEitherForm) {
    // Both encoders count UTF-16 units, whatever the number of bytes they store. The 1280
    // three-byte characters below take 3840 bytes as UTF-8 and still fit.
    for (const auto encode : {&encode_secret_utf16le, &encode_secret_utf8}) {
        EXPECT_TRUE(encode(std::string(1280, 'a')).has_value());
        EXPECT_EQ(encode(std::string(1281, 'a')).error(), CredentialError::Unavailable);
        // Characters outside the BMP take two units each: 640 fit, 641 do not.
        std::string emoji;
        for (int i = 0; i < 640; ++i)
            emoji += "\U0001F511";
        EXPECT_TRUE(encode(emoji).has_value());
        EXPECT_FALSE(encode(emoji + "a").has_value());
        // Three-byte UTF-8 characters are one unit each.
        std::string cjk;
        for (int i = 0; i < 1280; ++i)
            cjk += "\u5bc6";
        EXPECT_TRUE(encode(cjk).has_value());
        // Two bytes are far below the limit, so this refusal comes from the input not being UTF-8.
        EXPECT_FALSE(encode("\xff\xfe").has_value());
    }
    std::string emoji;
    for (int i = 0; i < 640; ++i)
        emoji += "\U0001F511";
    // 640 characters of two units, each unit two bytes, make 2560 bytes: the largest blob the
    // UTF-16 form can have.
    EXPECT_EQ(encode_secret_utf16le(emoji)->size(), 2560u);
}

TEST(SecretEncoding, RefusesCorruptBlobs) {
    const std::vector<std::uint8_t> corrupt[] = {
        {0x41},                      // odd length
        {0x41, 0x00, 0x42},          // odd length
        units_le({0xD83D}),          // lead surrogate at the end
        units_le({0xD83D, 0x0041}),  // lead surrogate without its trail
        units_le({0xDD11, 0xD83D}),  // trail before lead
        units_le({0x0041, 0xDC00}),  // lone trail surrogate
    };
    // A damaged blob has to give an error, not a text with characters dropped or replaced.
    for (const auto& blob : corrupt) {
        auto text = decode_secret_utf16le(blob);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), CredentialError::Unavailable);
    }
    // No bytes at all do not count as damage: they decode to an empty secret.
    auto empty = decode_secret_utf16le({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(RequestCredential, TrimsUnicodeWhiteSpaceAndWipesTheInput) {
    // Only the ends are trimmed, including the ideographic and the no-break space, while the space
    // inside "sk-1 2" stays.
    std::string given = "\u3000 \tsk-1 2\n\u00a0";
    auto trimmed = trim_request_credential(given);
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->view(), "sk-1 2");
    EXPECT_TRUE(given.empty());

    // White space alone is refused as a credential, and the input is emptied on that path too.
    std::string blank = " \u2028\r\n";
    EXPECT_FALSE(trim_request_credential(blank).has_value());
    EXPECT_TRUE(blank.empty());
    // A zero-width space is not white space.
    std::string zero_width = "\u200b";
    EXPECT_TRUE(trim_request_credential(zero_width).has_value());
}

TEST(SecretBuffer, MovesLeaveNothingBehind) {
    SecretBuffer a = SecretBuffer::copy_of("secret");
    SecretBuffer b = std::move(a);
    // The language leaves the state of a moved-from object to its type. Here being empty is part
    // of the contract, so a secret has one holder at a time.
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.view(), "secret");
    SecretBuffer c = SecretBuffer::copy_of("other");
    // The target already holds "other", which the assignment has to replace.
    c = std::move(b);
    EXPECT_EQ(c.view(), "secret");
    c.clear();
    EXPECT_TRUE(c.empty());

    std::string source = "from a request";
    SecretBuffer taken = SecretBuffer::take(source);
    EXPECT_EQ(taken.view(), "from a request");
    // take empties the string it is given, so the caller keeps no second copy in it.
    EXPECT_TRUE(source.empty());
}

}  // namespace
}  // namespace velnara::credentials
