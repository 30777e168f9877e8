/* The version of libappcheck these headers belong to. C and C++.
 *
 * The major version changes whenever a program built against an older
 * library could break with this one (the shared library's soname follows it:
 * libappcheck.so.MAJOR); the minor version when something is added; the
 * patch version for fixes only. appcheck_version() (appcheck/appcheck.h)
 * says which library a program runs with. CMake reads the project's version
 * from these lines: keep their form. */
#ifndef APPCHECK_VERSION_H
#define APPCHECK_VERSION_H

#define APPCHECK_VERSION_MAJOR 2
#define APPCHECK_VERSION_MINOR 0
#define APPCHECK_VERSION_PATCH 0

/* 0xMMmmpp: one number that orders as the versions do (2.0.0 is 0x020000). */
#define APPCHECK_VERSION_NUMBER \
    ((APPCHECK_VERSION_MAJOR << 16) | (APPCHECK_VERSION_MINOR << 8) | APPCHECK_VERSION_PATCH)
#define APPCHECK_VERSION_TEXT "2.0.0"

#endif
