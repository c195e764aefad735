// Downloads, captured PDFs, dropped files and the browser-extension probe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/args.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/automation/probe.hpp"
#include "desktop/downloads/captured_pdf.hpp"
#include "desktop/downloads/remote_file.hpp"

namespace desktop::app::commands {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;
namespace dl = desktop::downloads;

namespace {

// The reader commands' steps: the caller is read on the main thread, where the webviews live,
// and file and network work goes to the blocking pool. A step that can no longer reach the
// main thread (the application is closing) sees a caller whose URL could not be read.
dl::ReaderSteps reader_steps(const fw::Invocation& inv, Services& services) {
    // The steps capture copies of what they need, not the invocation: they may still run after the
    // arm has returned and the invocation is gone.
    return {
        .with_caller =
            [app = inv.app, label = inv.webview.label, headers = inv.headers](std::function<void(dl::Caller)> then) {
                // then is copied into the posted closure, not moved, because the fallback below
                // still needs it when posting fails. Returning on success keeps the continuation
                // from running twice.
                if (app && app->run_on_main([app, label, headers, then] { then(dl::caller_of(app, label, headers)); })) {
                    return;
                }
                // Here the continuation runs directly on the current thread, with a null
                // application.
                then(dl::caller_of(nullptr, label, headers));
            },
        .blocking =
            [tasks = services.tasks](std::function<void()> work, std::function<void(std::string)> failed) {
                tasks->spawn_blocking(std::move(work), std::move(failed));
            },
    };
}

// An empty result means the rejection has already been sent, so an arm must simply return and not
// answer again. The types and the names pair up by position: for Text, uint64, uint64 the names
// cacheId, begin, end must stand in that order. Surplus names do not compile, but a missing one
// does and is looked up as an empty name.
template <class... T>
std::optional<std::tuple<T...>> args_or_reject(fw::Invocation& inv, std::array<std::string_view, sizeof...(T)> keys) {
    auto args = decode<T...>(inv, keys);
    if (!args) {
        inv.resolver.reject(std::move(args.error()));
        return std::nullopt;
    }
    return std::move(*args);
}

}  // namespace

// The arms share one pattern: decode first, stop after a rejection, then do the work and answer
// through the resolver. Malformed arguments are therefore reported before any file or network work
// starts.
void register_download_commands(CommandTable& t) {
    // The reader commands hop between the main thread (to read their caller) and the blocking
    // pool; the other bodies here wait on the network or the disk and run whole on the pool.
    t.add("get_captured_pdf_preview", Mode::Async, [](fw::Invocation& inv, Services& services) {
        auto args = args_or_reject<Text>(inv, {"cacheId"});
        if (!args) return;
        // The arm can return before the payload is there, so the callback keeps its own copy of
        // the resolver.
        dl::resolve(reader_steps(inv, services), std::get<0>(*args),
                    [resolver = inv.resolver](std::expected<std::string, std::string> payload) {
                        if (!payload) return void(resolver.reject(std::move(payload.error())));
                        // The payload is JSON text already and goes out as it stands; encoding it
                        // again would turn it into a quoted string.
                        resolver.resolve_json_text(std::move(*payload));
                    });
    });
    t.add("read_captured_pdf_range", Mode::Async, [](fw::Invocation& inv, Services& services) {
        auto args = args_or_reject<Text, std::uint64_t, std::uint64_t>(inv, {"cacheId", "begin", "end"});
        if (!args) return;
        auto [id, begin, end] = std::move(*args);
        dl::read_captured_pdf_range(reader_steps(inv, services), id, begin, end,
                                    [resolver = inv.resolver](std::expected<std::string, std::string> bytes) {
                                        if (!bytes) return void(resolver.reject(std::move(bytes.error())));
                                        // The range arrives in a std::string used as a byte
                                        // container; it is copied into fw::Bytes so that it is
                                        // answered as raw bytes, not as JSON text.
                                        resolver.resolve_bytes(fw::Bytes(bytes->begin(), bytes->end()));
                                    });
    });
    t.add("save_external_pdf_preview", Mode::Async, [](fw::Invocation& inv, Services& services) {
        auto args = args_or_reject<Text, Text>(inv, {"cacheId", "destinationPath"});
        if (!args) return;
        dl::save_external_pdf_preview(reader_steps(inv, services), std::get<0>(*args), std::get<1>(*args),
                                      [resolver = inv.resolver](std::expected<void, std::string> saved) {
                                          // Success carries no value here, only the fact that the
                                          // save went through.
                                          answer<void>(resolver, std::move(saved));
                                      });
    });
    t.add("prepare_remote_file_for_preview", Mode::Blocking, [](fw::Invocation& inv, Services& services) {
        auto args = args_or_reject<Text, Text, Opt<Text>, Opt<Text>>(inv, {"url", "filename", "brandId", "authorization"});
        if (!args) return;
        auto [url, filename, brand, authorization] = std::move(*args);
        auto dir = services.library.data_dir();
        // The prefix tells a missing data folder apart from a failed download: an error "x" is
        // answered as "Failed to resolve app local data directory: x".
        if (!dir) return void(inv.resolver.reject("Failed to resolve app local data directory: " + dir.error()));
        auto prepared = dl::prepare_remote_file_for_preview(*dir, url, filename, brand, authorization);
        if (!prepared) return void(inv.resolver.reject(std::move(prepared.error())));
        inv.resolver.resolve_json_text(prepared->to_json_text());
    });
    t.add("download_remote_file", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto args = args_or_reject<Text, Text, Opt<Text>>(inv, {"url", "destinationPath", "authorization"});
        if (!args) return;
        auto [url, destination, authorization] = std::move(*args);
        auto saved = dl::download_remote_file(url, destination, authorization);
        if (!saved) return void(inv.resolver.reject(std::move(saved.error())));
        // Unlike the ready JSON text of the neighbouring commands, this is a plain value, so it
        // goes through resolve.
        inv.resolver.resolve(*saved);
    });
    t.add("save_generated_file", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        // The file comes as one shared buffer: it may be hundreds of megabytes.
        auto args = args_or_reject<Text, fw::SharedBytes>(inv, {"destinationPath", "bytes"});
        if (!args) return;
        // The args tuple keeps its hold on the shared buffer until the arm ends, so the bytes stay
        // valid during the whole write.
        answer<void>(inv.resolver, dl::save_generated_file(std::get<0>(*args), *std::get<1>(*args)));
    });
    t.add("read_dropped_files", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto args = args_or_reject<std::vector<Text>>(inv, {"paths"});
        if (!args) return;
        // This local hides the answer template inside the body, so answer<void> cannot be called
        // here without renaming it.
        auto answer = dl::read_dropped_files(std::get<0>(*args));
        if (!answer) return void(inv.resolver.reject(std::move(answer.error())));
        inv.resolver.resolve_json_text(std::move(*answer));
    });
    t.add("probe_browser_extension_installation", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto args = decode<Text, Opt<bool>>(inv, {"brandId", "edgeEnabled"});
        // The trailing void() makes the return expression void whatever reject returns, as the
        // arm's signature wants.
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        // An omitted edgeEnabled counts as true; only an explicit false passes false to the probe.
        auto found = automation::extension_probe::probe(std::get<0>(*args), std::get<1>(*args).value_or(true));
        if (!found) return inv.resolver.reject(std::move(found.error())), void();
        inv.resolver.resolve_json_text(automation::extension_probe::found_json_text(*found));
    });
}

}  // namespace desktop::app::commands
