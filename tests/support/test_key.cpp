/*
 * Generates the shared key on first use, once even across threads.
 */
#include "tests/support/test_key.h"

namespace appcheck::test {

const PrivateKey& testKey() {
    static const PrivateKey key = PrivateKey::generate(1024);
    return key;
}

}  // namespace appcheck::test
