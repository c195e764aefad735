#pragma once
// A private temporary tolva home per test, pointed at by TOLVA_HOME.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tolva::daemon::testing {

class TempHome {
public:
    TempHome() {
        // Short, so the socket path stays well inside the local-socket limit.
        char tmpl[] = "/tmp/tvh-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        home_ = root_ / "home";
        ::setenv("TOLVA_HOME", home_.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& path() const { return home_; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
};

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace tolva::daemon::testing
