#include <csignal>
#include <cstdio>

#include "common/version.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::printf(
        "tolva %.*s: browser automation from the command line\n\n"
        "Usage: tolva [OPTIONS] <COMMAND>\n",
        static_cast<int>(common::product_version().size()), common::product_version().data());
    return 0;
}
