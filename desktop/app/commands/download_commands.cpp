// Downloads, captured PDFs, dropped files and the browser-extension probe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/commands/pending.hpp"

namespace desktop::app::commands {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;

void register_download_commands(CommandTable& t) {
    add_pending<Text>(t, "get_captured_pdf_preview", Mode::Async, {"cacheId"});
    add_pending<Text, std::uint64_t, std::uint64_t>(t, "read_captured_pdf_range", Mode::Async,
                                                    {"cacheId", "begin", "end"});
    add_pending<Text, Text>(t, "save_external_pdf_preview", Mode::Async, {"cacheId", "destinationPath"});
    add_pending<Text, Text, Opt<Text>, Opt<Text>>(t, "prepare_remote_file_for_preview", Mode::Async,
                                                  {"url", "filename", "brandId", "authorization"});
    add_pending<Text, Text, Opt<Text>>(t, "download_remote_file", Mode::Async,
                                       {"url", "destinationPath", "authorization"});
    add_pending<Text, std::vector<std::uint8_t>>(t, "save_generated_file", Mode::Async,
                                                 {"destinationPath", "bytes"});
    add_pending<std::vector<Text>>(t, "read_dropped_files", Mode::Async, {"paths"});
    add_pending<Text, Opt<bool>>(t, "probe_browser_extension_installation", Mode::Async,
                                 {"brandId", "edgeEnabled"});
}

}  // namespace desktop::app::commands
