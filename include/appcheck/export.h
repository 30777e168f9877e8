#pragma once

/// Marks what libappcheck exports. Everything else in the library is built
/// with hidden visibility, so a shared libappcheck exposes this API only.
#if defined(_WIN32)
#define APPCHECK_API
#else
#define APPCHECK_API __attribute__((visibility("default")))
#endif
