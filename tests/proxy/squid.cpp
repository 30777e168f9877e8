/*
 * Runs a real squid on loopback for the proxy tests, with one listening port for each access rule
 * set. The constructor writes the password files, hands them to the user squid will run as, then
 * picks ports, writes the configuration and starts the process until every port accepts a
 * connection. One array holds the ports, and the configuration, the readiness probe and url()
 * index or walk that same array. The service name set at construction goes to squid on its command
 * line and lets the destructor find the shared memory to remove after the kill.
 */
#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/proxy/processes.h"

namespace appcheck::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An htpasswd line squid's basic_ncsa_auth takes: SHA-512 crypt, which it
// checks through the system's crypt().
std::string basicPasswordLine(const std::string& user, const std::string& password) {
    // crypt_r wants its work area zeroed before the first use. The hash it returns points into
    // this area, so the text is copied into the result before the function ends.
    crypt_data data{};
    const char* hash = ::crypt_r(password.c_str(), "$6$appcheckproxytest$", &data);
    // A failing crypt_r returns null or, in some libraries, a short text starting with '*'.
    // Checking for the leading '$' catches both.
    if (hash == nullptr || hash[0] != '$') throw std::runtime_error("crypt_r cannot make a SHA-512 hash");
    return user + ":" + hash + "\n";
}

// squid drops root for the user it is told (Debian's squid runs as proxy);
// that user then needs the directory.
std::string effectiveUser(const std::string& directory, const std::vector<std::string>& files) {
    // Without root there is no user to switch to. The empty name makes the constructor leave out
    // cache_effective_user.
    if (::geteuid() != 0) return std::string();
    const passwd* user = ::getpwnam("proxy");
    if (user == nullptr) user = ::getpwnam("nobody");
    if (user == nullptr)
        throw std::runtime_error("running as root, and neither a proxy nor a nobody user to run squid");
    if (::chown(directory.c_str(), user->pw_uid, user->pw_gid) != 0)
        throw std::runtime_error("cannot chown " + directory);
    // Changing the owner of the directory does not reach the files already in it, so each one is
    // handed over too.
    for (const std::string& file : files) {
        if (::chown(file.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("cannot chown " + file);
    }
    // pw_name lies in storage that the next getpwnam call may overwrite; the conversion to
    // std::string copies it.
    return user->pw_name;
}

}  // namespace

// The process id keeps the names of test programs running side by side apart.
Squid::Squid(SquidOptions options) : serviceName_("appcheck" + std::to_string(::getpid())) {
    const std::string basicPasswords = dir_.write("basic_passwords", basicPasswordLine(options.user, options.password));
    // The digest file holds the password itself, as user:password, where the basic file holds a
    // hash.
    const std::string digestPasswords = dir_.write("digest_passwords", options.user + ":" + options.password + "\n");
    // Must follow both writes, since it changes the owner of files that have to exist.
    const std::string user = effectiveUser(dir_.path(), {basicPasswords, digestPasswords});

    // Another program may take a port between the probe and the bind: then
    // new ports, a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (std::uint16_t& port : ports_) port = freePort();
        const auto portText = [this](Port port) { return std::to_string(ports_[static_cast<int>(port)]); };
        std::string config;
        // All ports belong to one squid; the localport rules below tell them apart.
        for (const std::uint16_t port : ports_) config += "http_port 127.0.0.1:" + std::to_string(port) + "\n";
        // The first http_access line that matches decides, so order matters. With a service port
        // of 8443, CONNECT to 8443 is denied on the default port by the first line, but passes the
        // third line on the open port and is allowed by the fourth. The basic and digest ports
        // also need a login through checkin.
        config +=
            "pid_filename " + dir_.file("squid.pid") + "\n" + "cache_log " + dir_.file("cache.log") + "\n" +
            "access_log stdio:" + dir_.file("access.log") + "\n" + "coredump_dir " + dir_.path() + "\n" +
            // Nothing kept, nothing measured, no outside resolver.
            "cache deny all\ncache_mem 1 MB\nnetdb_filename none\npinger_enable off\n"
            "logfile_rotate 0\nmax_filedescriptors 1024\nvisible_hostname appcheck-test\n"
            "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n" +
            "read_timeout " + std::to_string(options.readTimeoutSeconds) + " seconds\n" +
            (user.empty() ? std::string() : "cache_effective_user " + user + "\n") +
            "auth_param basic program " APPCHECK_SQUID_BASIC_AUTH " " + basicPasswords + "\n" +
            "auth_param basic children 1 startup=1 idle=1\nauth_param basic realm appcheck-test\n" +
            "auth_param digest program " APPCHECK_SQUID_DIGEST_AUTH " " + digestPasswords + "\n" +
            "auth_param digest children 1 startup=1 idle=1\nauth_param digest realm appcheck-test\n" +
            "acl CONNECT method CONNECT\nacl SSL_ports port 443\n" + "acl service_port port " +
            std::to_string(options.servicePort) + "\n" + "acl open_port localport " + portText(Port::Open) + "\n" +
            "acl basic_port localport " + portText(Port::Basic) + "\n" + "acl digest_port localport " +
            portText(Port::Digest) + "\n" + "acl default_port localport " + portText(Port::DefaultRules) + "\n" +
            "acl checkin proxy_auth REQUIRED\n" + "auth_schemes basic basic_port\nauth_schemes digest digest_port\n" +
            // squid's own default: CONNECT to the TLS port only.
            "http_access deny default_port CONNECT !SSL_ports\nhttp_access allow default_port\n" +
            "http_access deny CONNECT !SSL_ports !service_port\n" + "http_access allow open_port\n" +
            "http_access allow basic_port checkin\nhttp_access allow digest_port checkin\n" + "http_access deny all\n";
        const std::string path = dir_.write("squid.conf", config);
        // With -N squid stays in the foreground as the direct child, so running() and kill() act
        // on squid itself.
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{APPCHECK_SQUID, "-N", "-d", "1", "-n", serviceName_, "-f", path},
            dir_.file("squid.out"));
        // squid reads its configuration and starts its helpers first.
        const auto giveUp = Clock::now() + 30s;
        // A squid that exits early ends the wait at once, and the next attempt starts without
        // using up the 30 seconds.
        while (Clock::now() < giveUp && process_->running()) {
            bool all = true;
            for (const std::uint16_t port : ports_) all = all && accepts(port);
            if (all) return;
            std::this_thread::sleep_for(20ms);
        }
        // The next attempt reuses the same directory, pid file and service name, so this process
        // has to go first.
        process_->kill();
    }
    throw std::runtime_error("squid did not start: " + log());
}

Squid::~Squid() {
    // An orderly shutdown takes squid seconds. Its helpers end with its
    // pipes; its shared memory segments, named after the service name, are
    // removed here.
    if (process_) process_->kill();
    // With an error code, a /dev/shm that cannot be opened gives an empty loop instead of an
    // exception from the destructor.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        // A prefix test. The dash keeps appcheck12 from matching the segments of appcheck123.
        if (entry.path().filename().string().rfind(serviceName_ + "-", 0) == 0) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

std::string Squid::url(Port port, std::string_view credentials) const {
    std::string text = "http://";
    if (!credentials.empty()) text.append(credentials).append("@");
    return text + "127.0.0.1:" + std::to_string(ports_[static_cast<int>(port)]);
}

}  // namespace appcheck::test
