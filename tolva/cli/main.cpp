#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolva/cli/entry.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // A closed standard descriptor would be reused by the next open file.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0) (void)open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    try {
        std::vector<std::string> arguments(argv, argv + argc);
        return tolva::cli::run_main(arguments);
    } catch (const std::exception& e) {
        // An internal fault: a message and the status reserved for it, never a partial result.
        std::fprintf(stderr, "tolva: internal error: %s\n", e.what());
        return 101;
    }
}
