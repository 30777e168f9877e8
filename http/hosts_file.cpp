/*
 * Finds a host's addresses in a hosts file by loading a bounded prefix of it into memory and
 * scanning that line by line. Each line loses its comment, is split at blanks into views, and is
 * matched by name before its first word is parsed as an address. The views point into the loaded
 * text, which must stay unchanged during the scan.
 */
#include "http/hosts_file.h"

#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace appcheck {
namespace {

constexpr std::size_t kMaxHostsFileBytes = 1 << 20;

// Folds case by hand, so the locale has no say: "LocalHost" matches "localhost", while
// "localhost." differs by its length.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The sockaddrs start zeroed, which makes the port 0 and leaves no stray bytes for the bytewise
// duplicate check in lookUpHostsFile.
bool parseAddress(const std::string& text, ResolvedAddress& out) {
    out = ResolvedAddress{};
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        std::memcpy(&out.address, &v4, sizeof v4);
        out.length = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        std::memcpy(&out.address, &v6, sizeof v6);
        out.length = sizeof v6;
        return true;
    }
    return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<ResolvedAddress> lookUpHostsFile(const std::string& path, std::string_view host) {
    std::vector<ResolvedAddress> found;
    std::ifstream file(path, std::ios::binary);
    if (!file) return found;
    std::string text(kMaxHostsFileBytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));

    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::string_view line(text.data() + lineStart, lineEnd - lineStart);
        // For a last line without a newline this steps past the end of the text, which ends the
        // loop.
        lineStart = lineEnd + 1;
        if (const std::size_t comment = line.find('#'); comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }

        std::vector<std::string_view> words;
        std::size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && isBlank(line[at])) ++at;
            const std::size_t start = at;
            while (at < line.size() && !isBlank(line[at])) ++at;
            // Trailing blanks leave at equal to start, and no empty word is stored.
            if (at > start) words.push_back(line.substr(start, at - start));
        }
        if (words.size() < 2) continue;
        bool named = false;
        for (std::size_t i = 1; i < words.size() && !named; ++i) named = sameName(words[i], host);
        ResolvedAddress address;
        if (!named || !parseAddress(std::string(words[0]), address)) continue;
        bool seen = false;
        for (const ResolvedAddress& earlier : found) {
            seen = seen || (earlier.length == address.length &&
                            std::memcmp(&earlier.address, &address.address, address.length) == 0);
        }
        if (!seen) found.push_back(address);
    }
    return found;
}

}  // namespace appcheck
