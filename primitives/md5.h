#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace appcheck {

// MD5 (RFC 1321). Used only for the request signature, where the service
// dictates the algorithm; it is not a security boundary on its own.
struct Md5Context {
    std::uint32_t count[2];    // message length in bits, low word first
    std::uint32_t state[4];    // A, B, C, D
    unsigned char buffer[64];  // incomplete block
};

void md5Init(Md5Context& context);
void md5Update(Md5Context& context, const unsigned char* data, std::size_t length);
void md5Final(Md5Context& context, unsigned char digest[16]);
void md5Transform(std::uint32_t state[4], const unsigned char block[64]);

// 32 lowercase hex digits of the MD5 of all bytes of text.
std::string md5Hex(std::string_view text);

}  // namespace appcheck
