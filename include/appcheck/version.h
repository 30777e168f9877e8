/** @file
 * The version of libappcheck these headers belong to. C and C++.
 *
 * The major version changes whenever a program built against an older
 * library could break with this one (the shared library's soname follows it:
 * libappcheck.so.MAJOR); the minor version when something is added (each
 * new symbol in a symbol version node of its own, APPCHECK_MAJOR.MINOR); the
 * patch version for fixes only. appcheck_version() (appcheck/appcheck.h)
 * says which library a program runs with. NEWS (at the top of the source
 * tree) lists what each version changed for a caller.
 *
 * What counts as breaking differs between the two interfaces:
 * - C (appcheck/appcheck.h): its structs carry struct_size, so a member
 *   appended at the end, or a new function, is an addition (a minor
 *   version); see the top of appcheck.h.
 * - C++: Settings, CheckResult, VersionResult and AnnouncementResult are
 *   passed and returned by value, and their size and layout are compiled
 *   into the caller. A member added to any of them, or any change to their
 *   members, breaks every program built before: it comes only with a new
 *   major version (and soname). A new function or a new class is an
 *   addition, as in C.
 * The ABI test (tests/abi) compares each build of the shared library with
 * the baseline in abi/ and refuses what these rules do not allow. */
#ifndef APPCHECK_VERSION_H
#define APPCHECK_VERSION_H

/** The major version: a program built against an older one could break. */
#define APPCHECK_VERSION_MAJOR 2
/** The minor version: something was added. */
#define APPCHECK_VERSION_MINOR 1
/** The patch version: fixes only. */
#define APPCHECK_VERSION_PATCH 0

/** 0xMMmmpp: one number that orders as the versions do (2.0.0 is 0x020000). */
#define APPCHECK_VERSION_NUMBER \
    ((APPCHECK_VERSION_MAJOR << 16) | (APPCHECK_VERSION_MINOR << 8) | APPCHECK_VERSION_PATCH)
/** The version as text, "MAJOR.MINOR.PATCH". */
#define APPCHECK_VERSION_TEXT "2.1.0"

#endif
