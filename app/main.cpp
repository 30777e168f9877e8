#include <cstdio>
#include <iostream>

#include "app/console.h"
#include "app/queries.h"

int main() {
    // Console lines are flushed one by one; no need to keep C stdio in step.
    std::ios::sync_with_stdio(false);

    appcheck::writeLine(std::cout, "调用版本判断");
    appcheck::queryVersion();
    appcheck::writeLine(std::cout, "调用获取公告");
    appcheck::queryAnnouncement();

    // Keeps a console window open until the user presses Enter; returns at
    // once at end of input.
    std::getchar();
    return 0;
}
