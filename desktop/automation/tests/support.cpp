/*
 * Gives the automation tests their surroundings: a child process with captured output, a throwaway
 * application folder, loopback ports held by a bound socket, a scripted peer for the browser host,
 * and small encoders and process counters. Folder, port and serving thread belong to objects and
 * end with them. Two effects reach the whole test process: AppDir::script sets an environment
 * variable, and ShortTimings rewrites the shared timings until it is destroyed.
 */
#include "desktop/automation/tests/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace desktop::automation::test {

std::string real_tolva_stdout(const std::filesystem::path& home, const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps the spare pipe ends out of the new program, while the dup2 copy on
    // descriptor 1 lacks the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TOLVA_HOME", (home / "tolva").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        // A command that gets past the parse must not start a daemon, which would outlive the
        // test and hold the default port.
        ::setenv("TOLVA_AUTO_START", "0", 1);
        ::setenv("TOLVA_AUTO_UPDATE", "off", 1);
        // argv points into the strings of store, so store must be complete before the first data()
        // is taken: a later insert could move them.
        std::vector<std::string> store{REAL_TOLVA_EXE};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execv(REAL_TOLVA_EXE, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Read to end of file before waiting: a child whose output fills the pipe would block in write
    // while the parent waited for its exit. The status is dropped, so a failed exec shows only as
    // empty text.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

AppDir::AppDir(const std::string& tolva_exe) {
    char tmpl[] = "/tmp/quillary-automation-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ / "app");
    std::filesystem::create_directories(data());
    // A link of the file itself, not a symbolic one: the packaged executable is its own canonical
    // path, as beside the installed application.
    std::error_code ec;
    // A hard link cannot cross file systems, and /tmp may be one of its own, so a failed link
    // falls back to a copy.
    std::filesystem::create_hard_link(tolva_exe, root_ / "app" / "tolva", ec);
    if (ec) std::filesystem::copy_file(tolva_exe, root_ / "app" / "tolva");
}

AppDir::~AppDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

ReservedPort::ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int on = 1;
    // sin_port stays zero, so bind lets the kernel pick a free port, and getsockname then writes
    // the choice back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // SO_REUSEADDR has to be set before bind to count for it. A constructor that throws gets no
    // destructor call, so the socket is closed by hand first.
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that the new object
// now holds.
ReservedPort::ReservedPort(ReservedPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ReservedPort free_port() { return ReservedPort(); }

Host AppDir::host() const {
    Host h;
    auto exe_path = exe();
    auto data_path = data();
    // The callbacks hold copies of the paths, not a pointer to this AppDir, but the folders
    // themselves go when it does.
    h.current_exe = [exe_path]() -> std::expected<std::filesystem::path, std::error_code> { return exe_path; };
    h.data_dir = [data_path]() -> std::expected<std::filesystem::path, std::string> { return data_path; };
    auto cache_path = root_ / "cache";
    h.cache_dir = [cache_path]() -> std::expected<std::filesystem::path, std::string> { return cache_path; };
    h.asset_scheme = "quillary";
    return h;
}

void AppDir::script(const nlohmann::json& s) const {
    auto p = root_ / "fake.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // variable names it.
    std::ofstream(p) << s.dump();
    ::setenv("FAKE_TOLVA_SCRIPT", p.c_str(), 1);
}

BridgeExtension::BridgeExtension(bridge::test::HostProcess& host, std::set<std::string> unanswered,
                                 std::set<std::string> refused)
    : host_(host), unanswered_(std::move(unanswered)), refused_(std::move(refused)) {
    // The hello is exchanged before the thread starts, so serve never sees its reply, and a
    // failure throws while there is no thread to join.
    bridge::test::write_frame_fd(host_.in(), bridge::test::hello());
    auto reply = bridge::test::read_frame_fd(host_.out());
    if (!reply) throw std::runtime_error("the host did not answer the hello");
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
}

// serve never reads the byte, so it still waits in the pipe if the thread is busy with a frame
// when it is written.
BridgeExtension::~BridgeExtension() {
    (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    host_.close_in();
}

std::vector<nlohmann::json> BridgeExtension::calls(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& f : frames_)
        if (f["method"] == method) out.push_back(f["params"]);
    return out;
}

void BridgeExtension::serve() {
    for (;;) {
        pollfd ready[2] = {{host_.out(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[1].revents != 0) return;
        auto f = bridge::test::read_frame_fd(host_.out(), std::chrono::seconds(30));
        if (!f) return;
        {
            // Recorded before the answer goes out: once the host acts on a reply, calls() already
            // shows the request.
            std::lock_guard lock(mutex_);
            frames_.push_back(*f);
        }
        // get would throw on a method that is no string, and an exception leaving the thread ends
        // the process.
        if ((*f)["method"].is_string() && unanswered_.contains((*f)["method"].get<std::string>())) continue;
        nlohmann::json result = nlohmann::json::object();
        if ((*f)["method"] == "browser.connect") result = {{"deviceId", kDevice}};
        nlohmann::json answer = {{"version", 1}, {"id", (*f)["id"]}, {"result", result}};
        if ((*f)["method"].is_string() && refused_.contains((*f)["method"].get<std::string>())) {
            answer = {{"version", 1}, {"id", (*f)["id"]}, {"error", {{"code", "denied"}, {"message", "No."}}}};
        }
        try {
            bridge::test::write_frame_fd(host_.in(), answer);
        } catch (const std::exception&) {
            return;  // the host has gone
        }
    }
}

std::string png_of(std::uint32_t w, std::uint32_t h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
    // The first pixel is 0, 7, 14, 21; values wrap at 256, so the pattern repeats every 64 pixels.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    png_alloc_size_t size = 0;
    // With no buffer the call only reports the size needed; the second call encodes and sets the
    // length really written.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) throw std::runtime_error("png");
    out.resize(size);
    return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable keeps bytes above 127 from becoming negative indexes. 0xAB gives
    // digits[10] and digits[11], "ab".
    for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

int count_fds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the listing's own descriptor
}

int count_children() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The kernel lists children under the thread that started them, so the lists of all
        // threads are added up.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        int pid;
        while (in >> pid) ++n;
    }
    ::closedir(d);
    return n;
}

ShortTimings::ShortTimings() {
    auto& t = timings();
    t.kill_grace = std::chrono::milliseconds(300);
    t.readiness = std::chrono::milliseconds(3000);
    t.stale_idle = std::chrono::milliseconds(600);
    t.stale_lock_wait = std::chrono::milliseconds(800);
    t.host_window = std::chrono::milliseconds(1500);
    t.host_pause = std::chrono::milliseconds(100);
    t.lease_period = std::chrono::milliseconds(200);
    t.recovery_period = std::chrono::milliseconds(200);
    t.pairing_limit = std::chrono::milliseconds(15000);
}

}  // namespace desktop::automation::test
