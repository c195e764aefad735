/* The baseline of the command benchmarks: connect to the daemon's socket, write one request line
   (a click, or the line given as the second argument), read one reply line, exit. What any
   client of the socket must do at the least. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
    static const char request[] =
        "{\"id\":\"click-1-00000000\",\"method\":\"tool.click\",\"params\":{\"button\":\"left\",\"click_count\":1,"
        "\"ref\":\"e3\",\"session_id\":\"s\",\"timeout_ms\":30000}}\n";
    const char* line = argc > 2 ? argv[2] : request;
    size_t len = strlen(line);
    if (write(fd, line, len) != (ssize_t)len) return 1;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return 1;
        if (memchr(buf, '\n', (size_t)n)) break;
    }
    close(fd);
    return 0;
}
