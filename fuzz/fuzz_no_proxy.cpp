// no_proxy matching on arbitrary hosts and lists. A list matches exactly
// when one of its entries does, whatever separates them (commas, blanks) and
// in whatever order; "*" alone matches every host; case never matters; a
// name's trailing dot never matters; a name entry that matches a host also
// matches its subdomains; and the blank-separated flag is set exactly when
// two entries have only blanks between them.
//
// Input: the host, a NUL byte, the list (no NUL: the host ends at the first).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/proxy_environment.h"
#include "fuzz/fuzz_check.h"

namespace {

using appcheck::noProxyMatches;
using appcheck::fuzz::require;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct Split {
    std::vector<std::string> entries;
    bool blankSeparated = false;
};

// The entries of a list, read without the matcher: runs of bytes other than
// blanks and commas; two of them with blanks alone between them are
// blank-separated.
Split splitList(std::string_view list) {
    Split split;
    bool commaSinceLast = true;
    std::size_t position = 0;
    while (position < list.size()) {
        if (list[position] == ',') {
            commaSinceLast = true;
            ++position;
            continue;
        }
        if (isBlank(list[position])) {
            ++position;
            continue;
        }
        const std::size_t start = position;
        while (position < list.size() && list[position] != ',' && !isBlank(list[position])) ++position;
        if (!commaSinceLast) split.blankSeparated = true;
        split.entries.emplace_back(list.substr(start, position - start));
        commaSinceLast = false;
    }
    return split;
}

bool isAddress(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t separator = text.find('\0');
    if (separator == std::string_view::npos) return 0;
    const std::string host(text.substr(0, separator));
    const std::string list(text.substr(separator + 1));
    if (list.find('\0') != std::string::npos) return 0;

    bool blankSeparated = false;
    const bool matched = noProxyMatches(host, list, &blankSeparated);
    if (host.empty() || list.empty()) {
        require(!matched && !blankSeparated, "an empty host or list matches nothing");
        return 0;
    }
    if (list == "*") {
        require(matched, "\"*\" alone matches every host");
        return 0;
    }
    // A host named "*" would match the entry "*" as a name, which the
    // entry-by-entry reading below cannot tell from the match-all list.
    if (host.find('*') != std::string::npos) return 0;
    const Split split = splitList(list);
    require(blankSeparated == split.blankSeparated, "the flag is set exactly for blanks alone between entries");

    bool anyEntry = false;
    for (const std::string& entry : split.entries) {
        bool flag = true;
        const bool entryMatches = noProxyMatches(host, entry, &flag);
        require(!flag, "one entry is never blank-separated");
        // "*" is the whole list or nothing.
        if (entry == "*" && entryMatches) continue;
        anyEntry = anyEntry || entryMatches;
    }
    require(matched == anyEntry, "a list matches exactly when one of its entries does");

    std::vector<std::string> reversed = split.entries;
    std::reverse(reversed.begin(), reversed.end());
    std::string commas;
    for (const std::string& entry : reversed) commas += (commas.empty() ? "" : ",") + entry;
    // A single "*" entry would turn into the match-all list.
    if (commas != "*") require(noProxyMatches(host, commas) == matched, "order and separators do not matter");

    require(noProxyMatches(upper(host), upper(list)) == matched, "case does not matter");

    if (!isAddress(host) && host.back() != '.') {
        require(noProxyMatches(host + ".", list) == matched, "a name's trailing dot does not matter");
        for (const std::string& entry : split.entries) {
            if (entry != "*" && noProxyMatches(host, entry)) {
                require(noProxyMatches("sub." + host, entry), "an entry that matches a name matches its subdomains");
            }
        }
    }
    return 0;
}
