#pragma once

#include <functional>
#include <string>

namespace appcheck {

// Receives one line of diagnostics per step of an exchange (addresses,
// timings, TLS parameters, framing, failures). Never given a secret: no
// query text, no body bytes.
using HttpTrace = std::function<void(const std::string& line)>;

}  // namespace appcheck
