// quillary-browser-host: started by Chrome or Edge with the calling extension's origin as the
// first argument and the extension on standard input and output.
#include <csignal>
#include <cstdio>
#include <string>

#include "browser_host/host/host.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string origin = argc > 1 ? argv[1] : "";
    auto result = bridge::host::serve(std::move(origin), 0, 1);
    if (!result) {
        std::fprintf(stderr, "[quillary-browser-host] %s\n", result.error().message.c_str());
        std::fflush(stderr);
        return 1;
    }
    return 0;
}
