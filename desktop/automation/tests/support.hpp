#pragma once
// Test fixtures: an application folder whose "tolva" is the fake or the real program, a data
// folder, the automation state built on them, and a way to run one coroutine to its end.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/state.hpp"

namespace desktop::automation::test {

class AppDir {
public:
    explicit AppDir(const std::string& tolva_exe);
    ~AppDir();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path exe() const { return root_ / "app" / "quillary"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path home() const { return data() / "ferrule"; }
    Paths paths() const { return Paths{root_ / "app" / "tolva", home()}; }
    Host host() const;
    // Writes the fake's script and points FAKE_TOLVA_SCRIPT at it.
    void script(const nlohmann::json& s) const;

private:
    std::filesystem::path root_;
};

template <class T>
T run(FerruleState& state, boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(state.executor(), std::move(op), boost::asio::use_future).get();
}

int count_fds();
int count_children();
// Short time limits for the tests; restored by the destructor.
struct ShortTimings {
    Timings saved = timings();
    ShortTimings();
    ~ShortTimings() { timings() = saved; }
};

}  // namespace desktop::automation::test
