#pragma once

// A directory of a test's own under the temporary directory ($TMPDIR or
// /tmp), made 0700 and removed with everything in it.

#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp is POSIX only
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace appcheck::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "appcheck") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::string operator/(std::string_view name) const { return file(name); }

    // Writes text to file(name), byte for byte, readable by the owner only;
    // returns its path.
    std::string write(std::string_view name, std::string_view text) const {
        const std::string path = file(name);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            if (!out) throw std::runtime_error("cannot write " + path);
        }
        ::chmod(path.c_str(), 0600);
        return path;
    }

private:
    std::string path_;
};

}  // namespace appcheck::test
