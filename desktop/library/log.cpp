/*
 * Passes each log line to one process-wide sink, or writes it with a newline to standard error
 * when the sink is empty.
 */
#include "desktop/library/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace desktop::library {

namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
LogSink& sink() {
    static LogSink s;
    return s;
}
}  // namespace

void set_log_sink(LogSink s) {
    std::lock_guard<std::mutex> l(sink_mutex());
    sink() = std::move(s);
}

void log_line(std::string_view line) {
    LogSink copy;
    {
        // The sink is copied under the lock and called after its release, so a sink that itself
        // logs or replaces the sink does not deadlock.
        std::lock_guard<std::mutex> l(sink_mutex());
        copy = sink();
    }
    if (copy) {
        copy(line);
        return;
    }
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace desktop::library
