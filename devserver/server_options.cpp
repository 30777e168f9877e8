/*
 * Turns the command line into a ServerOptions laid over the caller's defaults, and renders the
 * help text from defaults as well. Parsing has two stages: a loop copies each value into place,
 * judging numbers at once, and then the checks that need the whole command line run on the merged
 * result. A malformed default is therefore refused just like a malformed argument. The first
 * problem met ends the parse and comes back as the string alternative of the variant; printing it
 * and choosing an exit status are left to the caller.
 */
#include "devserver/server_options.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <utility>

namespace appcheck {
namespace {

// The length must match exactly and one letter case is accepted: with 16 and upper set,
// "0123456789ABCDEF" passes and "0123456789abcdef" does not.
bool isHexOf(const std::string& text, std::size_t length, bool upper) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [upper](char c) {
               return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
           });
}

// Both bounds are inclusive. On failure number keeps its old value, so a default is never half
// overwritten.
bool parseNumber(const std::string& text, int lowest, int highest, int& number) {
    int value = -1;
    const char* end = text.data() + text.size();
    // from_chars skips no blanks, takes no leading '+' and reports overflow as an error. It stops
    // at the first character that is no digit, so "80x" leaves stop short of end and is refused;
    // "-1" does parse and falls to the range test.
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || error != std::errc() || stop != end || value < lowest || value > highest) return false;
    number = value;
    return true;
}

}  // namespace

// A flag given twice keeps its last value, since each occurrence overwrites the one before.
std::variant<ServerOptions, std::string> parseServerOptions(const std::vector<std::string>& arguments,
                                                            ServerOptions defaults) {
    ServerOptions options = std::move(defaults);
    // These record what the command line itself gave. The strings in options cannot tell, because
    // a default may already fill them.
    bool announcementText = false;
    bool announcementFile = false;
    bool tlsCert = false;
    bool tlsKey = false;
    bool plain = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string flag = arguments[i];
        if (flag == "--help" || flag == "-h") {
            // Parsing goes on, so an error elsewhere in the arguments still takes precedence over
            // the help text.
            options.showHelp = true;
            continue;
        }
        // Compared before the split at '=', so "--plain=x" does not match here and ends as an
        // unknown option.
        if (flag == "--plain" || flag == "--no-tls") {
            plain = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits: "--announcement=a=b" yields the value "a=b". "--key=" counts
        // as having a value, an empty one, and so does not swallow the next argument.
        const std::size_t equals = flag.find('=');
        if (flag.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = flag.substr(equals + 1);
            flag.resize(equals);
            hasValue = true;
        }

        std::string* target = nullptr;
        // Keep this list in step with the branches below: a flag admitted here but handled by none
        // of them would leave target null when it is dereferenced at the end of the loop.
        if (flag == "--port" || flag == "--bind" || flag == "--key" || flag == "--app-key" ||
            flag == "--version-code" || flag == "--announcement-code" || flag == "--latest-version" ||
            flag == "--announcement" || flag == "--announcement-file" || flag == "--ready-file" ||
            flag == "--tls-cert" || flag == "--tls-key" || flag == "--read-timeout") {
            if (!hasValue) {
                if (i + 1 >= arguments.size()) return flag + " needs a value";
                // The next argument is taken whatever it looks like: "--key --plain" names a key
                // file "--plain" and does not turn TLS off.
                value = arguments[++i];
            }
        } else {
            return "unknown option " + flag + " (see --help)";
        }

        if (flag == "--port") {
            if (!parseNumber(value, 0, 65535, options.port)) {
                return "--port: '" + value + "' is not a port number 0-65535";
            }
            continue;
        }
        if (flag == "--read-timeout") {
            if (!parseNumber(value, 1, 3600, options.readTimeoutSeconds)) {
                return "--read-timeout: '" + value + "' is not a number of seconds 1-3600";
            }
            continue;
        }
        if (flag == "--bind") target = &options.bindAddress;
        if (flag == "--key") target = &options.keyFile;
        if (flag == "--app-key") target = &options.appKey;
        if (flag == "--version-code") target = &options.versionApiCode;
        if (flag == "--announcement-code") target = &options.announcementApiCode;
        if (flag == "--latest-version") target = &options.latestVersion;
        if (flag == "--ready-file") target = &options.readyFile;
        if (flag == "--tls-cert") {
            target = &options.tlsCertFile;
            tlsCert = true;
        }
        if (flag == "--tls-key") {
            target = &options.tlsKeyFile;
            tlsKey = true;
        }
        if (flag == "--announcement") {
            target = &options.announcement;
            announcementText = true;
        }
        if (flag == "--announcement-file") {
            target = &options.announcementFile;
            announcementFile = true;
        }
        *target = value;
    }

    if (announcementText && announcementFile) return "give --announcement or --announcement-file, not both";
    // One file of a pair taken from the defaults would rarely match the other.
    if (tlsCert != tlsKey) return "--tls-cert and --tls-key go together: give both or neither";
    // Testing tlsCert alone is enough, as the check above has made it equal to tlsKey.
    if (plain && tlsCert) return "--plain (--no-tls) and --tls-cert/--tls-key exclude each other";
    // An empty certificate name is what makes run() choose plain HTTP.
    if (plain) {
        options.tlsCertFile.clear();
        options.tlsKeyFile.clear();
    }
    // Without this, "--tls-cert= --tls-key=" would leave both names empty and quietly select plain
    // HTTP.
    if (tlsCert && (options.tlsCertFile.empty() || options.tlsKeyFile.empty())) {
        return "--tls-cert and --tls-key: a file name is required";
    }
    // Only defaults can fail here: a pair from the command line is filled by now, and --plain has
    // emptied both.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        return "--tls-cert and --tls-key: the defaults hold only one of them; give both or --plain";
    }
    if (options.bindAddress.empty()) return "--bind: an address is required";
    if (!isHexOf(options.appKey, 32, false)) return "--app-key: 32 lowercase hexadecimal characters are required";
    if (!isHexOf(options.versionApiCode, 16, true)) {
        return "--version-code: 16 uppercase hexadecimal characters are required";
    }
    if (!isHexOf(options.announcementApiCode, 16, true)) {
        return "--announcement-code: 16 uppercase hexadecimal characters are required";
    }
    // Plain comparison suffices, since both codes have just been held to uppercase.
    if (options.versionApiCode == options.announcementApiCode) {
        return "--version-code and --announcement-code must differ";
    }
    return options;
}

// Expects the defaults as they were before parsing, which main keeps for this; merged options
// would show the user's own values as defaults.
std::string serverUsage(const ServerOptions& defaults) {
    const auto shown = [](const std::string& value) { return value.empty() ? std::string("(none)") : value; };
    return "Usage: appcheck-devserver [options]\n"
           "Serves the version and announcement endpoints on loopback for development and tests.\n"
           "\n"
           "  --port N                   port to listen on, 0 for any free port (default " +
           std::to_string(defaults.port) +
           ")\n"
           "  --bind ADDR                address to bind (default " +
           defaults.bindAddress +
           ")\n"
           "  --key FILE                 PEM RSA private key, read once at start (default " +
           shown(defaults.keyFile) +
           ")\n"
           "  --app-key HEX              application key, 32 lowercase hex characters (default: the build's)\n"
           "  --version-code CODE        version endpoint code (default " +
           defaults.versionApiCode +
           ")\n"
           "  --announcement-code CODE   announcement endpoint code (default " +
           defaults.announcementApiCode +
           ")\n"
           "  --latest-version TEXT      latest version to announce (default " +
           defaults.latestVersion +
           ")\n"
           "  --announcement TEXT        announcement text\n"
           "  --announcement-file FILE   announcement text read from a UTF-8 file\n"
           "  --ready-file FILE          write the bound port there once listening\n"
           "  --tls-cert FILE            serve HTTPS with this PEM certificate (chain); needs --tls-key\n"
           "  --tls-key FILE             the certificate's PEM private key\n"
           "                             (default " +
           (defaults.tlsCertFile.empty() ? std::string("plain HTTP")
                                         : defaults.tlsCertFile + " and " + defaults.tlsKeyFile) +
           ")\n"
           "  --plain, --no-tls          serve plain HTTP even where the default is HTTPS\n"
           "  --read-timeout SECONDS     drop a connection silent this long: a request, a handshake, an idle\n"
           "                             kept connection (default " +
           std::to_string(defaults.readTimeoutSeconds) +
           "; longer for a client run under valgrind)\n"
           "  --help                     this text\n";
}

}  // namespace appcheck
