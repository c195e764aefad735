#pragma once
// A private temporary tolva home per test, pointed at by TOLVA_HOME.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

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

// A plain TCP connection to the port on the loopback address; -1 when it is refused.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace tolva::daemon::testing
