#pragma once
// The application's command layer behind the headless backend, as the benchmarks of this folder
// drive it: one window with the application's own page, the dispatcher with its task pools, and
// the page's calls posted and answered as the front end's are.
#include <errno.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/context/app_context.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/framework/headless/headless.hpp"

namespace bench {

[[noreturn]] inline void page_failed(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

class Page {
public:
    explicit Page(const std::filesystem::path& data_dir) : tasks_(0) {
        namespace context = desktop::app::context;
        std::optional<fw::AppContext> app_context;
        if (auto built = context::build_app_context(app_context); !built) page_failed(built.error());
        dispatcher_ = std::make_unique<desktop::app::commands::Dispatcher>(
            desktop::app::commands::Services{&tasks_, desktop::library::App::at(data_dir)});
        auto runtime = std::make_unique<fw::headless::HeadlessRuntime>(true);
        runtime_ = runtime.get();
        auto app = fw::Builder()
                       .invoke_handler(dispatcher_->handler())
                       .byte_array_arguments({context::kByteArrayArguments.begin(), context::kByteArrayArguments.end()})
                       .setup([](fw::App& a) -> fw::Result<void> {
                           auto w = a.create_window({"main", "Quillary"});
                           if (!w) return std::unexpected(w.error());
                           auto v = a.add_child_webview("main", {.label = "app", .url = fw::WebviewUrl::app("/")});
                           if (!v) return std::unexpected(v.error());
                           return {};
                       })
                       .build(std::move(*app_context), std::move(runtime));
        if (!app) page_failed(app.error().message);
        app_ = std::move(*app);
        app_->run();
    }
    ~Page() { tasks_.shutdown(); }

    // One call as the page makes it; answers the JSON text the page receives. The answer is
    // read where it arrived and not kept: a page lets go of an answer once it has read it, and
    // the headless webview, which keeps every one, would otherwise hand each new answer memory
    // never touched before.
    std::string call(const std::string& command, const nlohmann::json& args) {
        auto id = invoke(command, args);
        auto webview = runtime_->webview("app");
        const fw::IpcResponse* found = nullptr;
        auto arrived = [&] {
            for (const auto& r : webview->responses()) {
                if (r.callback == id) found = &r;
            }
            return found != nullptr;
        };
        if (!runtime_->pump_until(arrived, std::chrono::minutes(2))) page_failed(command + ": no answer");
        if (!found->ok) page_failed(command + ": " + found->json);
        std::string text = found->json;
        webview->clear_responses();
        return text;
    }
    // Posts a call without waiting; answers its callback id.
    std::uint32_t invoke(const std::string& command, const nlohmann::json& args) {
        return runtime_->invoke("app", command, args);
    }
    // Hands message text over as the bridge does (the text stays the bridge's while the
    // framework reads it, then goes) and waits for the answer.
    std::string post(std::uint32_t callback, std::string message) {
        runtime_->post_message("app", "app://localhost/", message);
        std::string().swap(message);
        return answer(callback);
    }
    // Waits for the answer to a call; looks at the answers where they are kept, since a copy of
    // a large one would count in a memory peak. A long answer comes back cut, with its size
    // after "...".
    std::string answer(std::uint32_t callback) {
        auto webview = runtime_->webview("app");
        const fw::IpcResponse* found = nullptr;
        auto arrived = [&] {
            for (const auto& r : webview->responses()) {
                if (r.callback == callback) found = &r;
            }
            return found != nullptr;
        };
        if (!runtime_->pump_until(arrived, std::chrono::minutes(5))) page_failed("no answer");
        if (!found->ok) page_failed("the command failed: " + found->json.substr(0, 300));
        return found->json.size() > 64 ? found->json.substr(0, 64) + fmt::format("...{}", found->json.size())
                                       : found->json;
    }
    // The headless webview keeps every answer; a big one must not stay for the next round.
    void forget_answers() { runtime_->webview("app")->clear_responses(); }

private:
    desktop::app::commands::TaskRuntime tasks_;
    std::unique_ptr<desktop::app::commands::Dispatcher> dispatcher_;
    fw::headless::HeadlessRuntime* runtime_ = nullptr;
    std::unique_ptr<fw::App> app_;
};

}  // namespace bench
