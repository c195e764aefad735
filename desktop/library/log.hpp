#pragma once
// Where the library store's log lines go. Defaults to standard error; the desktop log
// writer is plugged in at start-up.
#include <functional>
#include <string_view>

namespace desktop::library {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty function restores the default.
void set_log_sink(LogSink sink);
void log_line(std::string_view line);

}  // namespace desktop::library
