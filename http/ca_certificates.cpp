/*
 * Turns PEM text into a shared, constant list of X.509 certificates, all or nothing. Refusals by
 * size and by private key come first; then OpenSSL reads certificates until a read fails, and a
 * separate count of BEGIN lines helps tell the end of the text from damage.
 */
#include "http/ca_certificates.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace appcheck {

Result<CaCertificates> readCaCertificates(std::string_view pem) {
    // Far above any real CA bundle; what is larger is refused before it is
    // parsed.
    constexpr std::size_t kMaxCaBytes = std::size_t{8} * 1024 * 1024;
    if (pem.size() > kMaxCaBytes) {
        return Failure{"must be PEM certificates of at most " + std::to_string(kMaxCaBytes) + " bytes; it has " +
                       std::to_string(pem.size())};
    }
    if (pem.find("PRIVATE KEY-----") != std::string_view::npos) {
        return Failure{"holds a private key; give certificates only"};
    }
    // The BIO reads pem in place without copying it, and the size limit above keeps the cast to
    // int in range.
    BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!source) throw std::bad_alloc();
    auto certificates = std::make_shared<std::vector<X509Ptr>>();
    while (X509Ptr certificate{PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr)}) {
        certificates->push_back(std::move(certificate));
    }
    const std::size_t read = certificates->size();
    // Running out of blocks is the normal end; anything else is damage.
    const unsigned long last = ERR_peek_last_error();
    const bool ranOut = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
    ERR_clear_error();
    std::size_t blocks = 0;
    // The loop above stops at the first block that does not read, so the blocks are counted on the
    // text itself: of three with the second damaged, read is 1 and blocks is 3.
    for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++blocks;
    }
    if (blocks == 0) return Failure{"holds no PEM certificate (BEGIN CERTIFICATE)"};
    if (!ranOut || read != blocks) {
        return Failure{"holds " + std::to_string(blocks) + " certificate blocks, of which " + std::to_string(read) +
                       " could be read"};
    }
    return CaCertificates(std::move(certificates));
}

}  // namespace appcheck
