#include "primitives/base64.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace appcheck {
namespace {

TEST(Base64Test, EncodesRfc4648Vectors) {
    const struct {
        const char* data;
        const char* base64;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
        // Basic proxy credentials (RFC 7617 section 2).
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.base64, base64Encode(c.data)) << c.data;
        EXPECT_EQ(c.data, base64DecodeStrict(c.base64)) << c.base64;
    }
}

// Long outputs stay on one line, the encoder agrees with OpenSSL's one-shot
// encoder, and decoding gives the bytes back, for every length around the
// group and slice sizes.
TEST(Base64Test, RoundTripsEveryLengthOnOneLine) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (std::size_t n : {767, 768, 769, 1023, 1024, 1025, 3071, 3072, 3073, 100000}) lengths.push_back(n);
    for (const std::size_t length : lengths) {
        std::string data(length, '\0');
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 37 + length);
        const std::string encoded = base64Encode(data);
        EXPECT_EQ((length + 2) / 3 * 4, encoded.size()) << length;
        EXPECT_EQ(std::string::npos, encoded.find_first_of("\r\n")) << length;
        std::string reference(4 * ((length + 2) / 3) + 1, '\0');
        const int referenceLength =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(length));
        reference.resize(static_cast<std::size_t>(referenceLength));
        EXPECT_EQ(reference, encoded) << length;
        EXPECT_EQ(data, base64DecodeStrict(encoded)) << length;
    }
}

TEST(Base64Test, StrictDecodingRejectsAnythingButCanonicalForm) {
    for (const char* text : {
             "Z",         // not a whole group
             "Zg=",       // padding short of a group
             "Zg===",     // one "=" too many
             "====",      // padding alone
             "Z===",      // three "="
             "Zg=A",      // data after padding
             "Zm=v",      // padding inside
             "Zm9v====",  // a group of padding
             "Zm9v\n",    // line break
             " Zm9v",     // space
             "Zm9v\r\nZm9v",
             "Zm9-",  // URL-safe alphabet
             "Zm9_",
             "Zm9*",
         }) {
        EXPECT_FALSE(base64DecodeStrict(text).has_value()) << text;
    }
    EXPECT_FALSE(base64DecodeStrict(std::string_view("Zm\0v", 4)).has_value());
}

}  // namespace
}  // namespace appcheck
