#include <cstdio>
#include <iostream>

#include "app/console.h"
#include "app/queries.h"

int main() {
    // Console lines are flushed one by one; no need to keep C stdio in step.
    std::ios::sync_with_stdio(false);

    const appcheck::ServiceSettings& settings = appcheck::builtInSettings();
    {
        // Both queries go to one origin: the second reuses the first one's
        // connection (and TLS session) where the service allows it.
        appcheck::HttpClient transport;
        appcheck::configureClient(transport, settings);
        appcheck::writeLine(std::cout, "调用版本判断");
        appcheck::queryVersion(settings, std::cout, &transport);
        appcheck::writeLine(std::cout, "调用获取公告");
        appcheck::queryAnnouncement(settings, std::cout, &transport);
    }  // every connection is closed before the wait for input

    // Keeps a console window open until the user presses Enter; returns at
    // once at end of input.
    std::getchar();
    return 0;
}
