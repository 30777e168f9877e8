#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "primitives/openssl_handles.h"
#include "primitives/result.h"

namespace appcheck {

// CA certificates as readCaCertificates read them: shared and never
// changed, so that every TLS context of a client can use them as read.
using CaCertificates = std::shared_ptr<const std::vector<X509Ptr>>;

// The one reader of caCertificates, for the settings check and anything
// else that trusts given certificates: PEM text of at most 8 MiB holding
// one or more certificates (text between the blocks ignored) and no
// private key; every BEGIN CERTIFICATE block must read. The reason names
// the rule broken.
Result<CaCertificates> readCaCertificates(std::string_view pem);

}  // namespace appcheck
