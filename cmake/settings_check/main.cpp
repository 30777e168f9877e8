// Applies the settings rules (service/settings_rules.cpp) to the settings
// given on the command line, for the configure step. Each argument is
// member=value, or member@=path to take the value from a file's contents;
// only the settings given are checked (the announcement code is checked
// against the version code as given, empty when not given). Prints nothing and exits 0 when every given setting keeps its rule;
// else prints the member's name on one line and the rule on the next, and
// exits 1. Exit 2: a usage error.
//
// With --base-url-parts first, the base URL (which must be given) is also
// described once it keeps its rules, so that the build and its scripts take
// its parts from the one URL reader instead of reading it again: the scheme,
// the host (an IPv6 literal without brackets), the port (the scheme's when
// none is given), ON or OFF for a loopback host the development service's
// certificate names, and the host as a URL writes it, one a line.
//
// With --write-pem DIR first, what the rules read of a PEM setting given is
// written anew into DIR, for the build to embed as it is: publicKey.pem, the
// key as one SubjectPublicKeyInfo block, and caCertificates.pem, each
// certificate as one block in the order read; beside each, NAME.count holds
// the number of blocks. Nothing else of the file given (text between the
// blocks, a second form of the key) reaches the build.
//
// appcheck-settings-check --make-development-files DIR WHAT... makes in DIR
// what the settings leave to the build (development_files.h): tls,
// signing-key, app-key. Exit 1 with the reason when one cannot be made.
#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "development_files.h"
#include "http/ca_certificates.h"
#include "primitives/ascii.h"
#include "primitives/openssl_handles.h"
#include "primitives/url.h"
#include "service/settings_rules.h"

namespace {

bool readFile(const std::string& path, std::string& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

std::string* memberOf(appcheck::Settings& settings, const std::string& name) {
    if (name == "baseUrl") return &settings.baseUrl;
    if (name == "appKey") return &settings.appKey;
    if (name == "publicKey") return &settings.publicKey;
    if (name == "versionApiCode") return &settings.versionApiCode;
    if (name == "announcementApiCode") return &settings.announcementApiCode;
    if (name == "currentVersion") return &settings.currentVersion;
    if (name == "caCertificates") return &settings.caCertificates;
    if (name == "pinnedKeys") return &settings.pinnedKeys;
    return nullptr;
}

// The names the development certificate holds (127.0.0.1, ::1, localhost).
bool isDevelopmentLoopback(const std::string& host) {
    const std::string lower = appcheck::lowerAscii(host);
    return lower == "127.0.0.1" || lower == "::1" || lower == "localhost";
}

appcheck::Result<appcheck::Done> writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) return appcheck::Failure{"cannot write " + path};
    return appcheck::Done{};
}

// name.pem holding blocks and name.count their number, in directory.
appcheck::Result<appcheck::Done> writePem(const std::string& directory, const std::string& name,
                                          const std::string& blocks, std::size_t count) {
    appcheck::Result<appcheck::Done> written = writeFile(directory + "/" + name + ".pem", blocks);
    if (!written) return written;
    return writeFile(directory + "/" + name + ".count", std::to_string(count) + "\n");
}

appcheck::Result<std::string> certificatesPem(const appcheck::CaCertificates& certificates) {
    const appcheck::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) return appcheck::Failure{"no memory for the CA certificates"};
    for (const appcheck::X509Ptr& certificate : *certificates) {
        if (PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
            return appcheck::Failure{"a CA certificate could not be written as PEM"};
        }
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    return std::string(text != nullptr && length > 0 ? text : "", length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The PEM settings given, as the rules read them, into directory.
appcheck::Result<appcheck::Done> writeAcceptedPem(const std::string& directory, const std::set<std::string>& given,
                                                  const appcheck::SettingsReading& reading) {
    if (given.count("publicKey") != 0 && reading.serviceKey) {
        appcheck::Result<std::string> key = reading.serviceKey->pem();
        if (!key) return appcheck::Failure{key.error()};
        if (appcheck::Result<appcheck::Done> written = writePem(directory, "publicKey", *key, 1); !written) {
            return written;
        }
    }
    if (given.count("caCertificates") != 0 && reading.caCertificates) {
        appcheck::Result<std::string> certificates = certificatesPem(reading.caCertificates);
        if (!certificates) return appcheck::Failure{certificates.error()};
        return writePem(directory, "caCertificates", *certificates, reading.caCertificates->size());
    }
    return appcheck::Done{};
}

int makeDevelopmentFiles(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: appcheck-settings-check --make-development-files DIR tls|signing-key|app-key...\n";
        return 2;
    }
    const std::string directory = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string what = argv[i];
        appcheck::Result<appcheck::Done> made = appcheck::Failure{"nothing called " + what + " is made"};
        if (what == "tls") made = appcheck::development::makeTlsFiles(directory);
        if (what == "signing-key") made = appcheck::development::makeSigningKey(directory);
        if (what == "app-key") made = appcheck::development::makeAppKey(directory);
        if (!made) {
            std::cerr << made.error() << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--make-development-files") return makeDevelopmentFiles(argc, argv);
    appcheck::Settings settings;
    std::set<std::string> given;
    int first = 1;
    bool describeBaseUrl = false;
    std::string pemDirectory;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option == "--base-url-parts") {
            describeBaseUrl = true;
        } else if (option == "--write-pem" && first + 1 < argc) {
            pemDirectory = argv[++first];
        } else {
            break;
        }
    }
    for (int i = first; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::cerr << "usage: appcheck-settings-check [--base-url-parts] [--write-pem DIR] member=value | "
                         "member@=file ...\n";
            return 2;
        }
        const bool fromFile = argument[equals - 1] == '@';
        const std::string name = argument.substr(0, fromFile ? equals - 1 : equals);
        std::string* member = memberOf(settings, name);
        if (member == nullptr) {
            std::cerr << "appcheck-settings-check: no setting " << name << "\n";
            return 2;
        }
        const std::string value = argument.substr(equals + 1);
        if (!fromFile) {
            *member = value;
        } else if (!readFile(value, *member)) {
            std::cerr << "appcheck-settings-check: cannot read " << value << "\n";
            return 2;
        }
        given.insert(name);
    }
    if (describeBaseUrl && given.count("baseUrl") == 0) {
        std::cerr << "appcheck-settings-check: --base-url-parts needs baseUrl\n";
        return 2;
    }
    appcheck::SettingsReading reading;
    std::size_t count = 0;
    const appcheck::SettingRule* rules = appcheck::settingRules(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (given.count(rules[i].setting) == 0) continue;
        if (const appcheck::Result<appcheck::Done> kept = rules[i].check(settings, reading); !kept) {
            std::cout << rules[i].setting << "\n" << kept.error() << "\n";
            return 1;
        }
    }
    if (!pemDirectory.empty()) {
        if (const appcheck::Result<appcheck::Done> written = writeAcceptedPem(pemDirectory, given, reading); !written) {
            std::cerr << "appcheck-settings-check: " << written.error() << "\n";
            return 2;
        }
    }
    if (describeBaseUrl) {
        const appcheck::Url& url = reading.baseUrl;
        std::cout << url.scheme << "\n"
                  << url.host << "\n"
                  << url.port << "\n"
                  << (isDevelopmentLoopback(url.host) ? "ON" : "OFF") << "\n"
                  << appcheck::bracketedHost(url.host) << "\n";
    }
    return 0;
}
