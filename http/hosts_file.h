#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/resolver.h"

namespace appcheck {

// The addresses a hosts file (as /etc/hosts: an address, then its names,
// "#" to the end of a line a comment) gives host, in the file's order, each
// once, ports 0; names match without regard to ASCII case. Reads at most
// the file's first megabyte; a missing or unreadable file gives none.
std::vector<ResolvedAddress> lookUpHostsFile(const std::string& path, std::string_view host);

}  // namespace appcheck
