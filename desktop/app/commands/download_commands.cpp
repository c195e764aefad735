// Downloads, captured PDFs, dropped files and the browser-extension probe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/commands/pending.hpp"
#include "desktop/automation/probe.hpp"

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
    t.add("probe_browser_extension_installation", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto args = decode<Text, Opt<bool>>(inv, {"brandId", "edgeEnabled"});
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        auto found = automation::extension_probe::probe(std::get<0>(*args), std::get<1>(*args).value_or(true));
        if (!found) return inv.resolver.reject(std::move(found.error())), void();
        inv.resolver.resolve_json_text(automation::extension_probe::found_json_text(*found));
    });
}

}  // namespace desktop::app::commands
