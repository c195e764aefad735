/*
 * Checks how a CliError becomes an exit code, a summary with a hint, and finally text on stderr or
 * JSON on stdout. The helpers build an error, render it into two temporary streams and hand back
 * what each stream received, so a test can also assert that the other stream stayed empty. Errors
 * that carry a protocol code take their summary and hint from that code, refined by a "reason" in
 * the data, while local errors carry a chain of context strings. The rendered variants stand for
 * failures whose output was already written, so they contribute an exit code and no text.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "tolva/cli/error.hpp"

using namespace tolva::cli;
using tolva::protocol::ErrorCode;

namespace {

// The member order matters: render fills this by position, with stdout first, then stderr, then
// the code.
struct Captured {
    std::string out, err;
    int code;
};

// Runs the renderer against temporary files, so nothing reaches the real stdout or stderr. Without
// extras a null pointer is passed on.
Captured render(const CliError& e, bool json, RenderExtras* extras = nullptr) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int code = render_with_extras(e, json, extras, Streams{out, err});
    auto read = [](std::FILE* f) {
        std::string s;
        // The position is at the end after the renderer has written. Rewinding brings it back to
        // the start, and C also requires such a repositioning between writing and reading the same
        // stream.
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        // Closing also deletes the temporary file, so each stream can be read only once.
        std::fclose(f);
        return s;
    };
    return {read(out), read(err), code};
}

CliError rpc(ErrorCode code, std::string message, std::optional<nlohmann::json> data = std::nullopt) {
    return CliError::Rpc{code, std::move(message), std::move(data), std::nullopt};
}

}  // namespace

TEST(CliErrors, ExitCodes) {
    // Several codes share one exit status, so a script can tell apart only the groups: for example
    // 4 is a timeout, 6 a pending dialog and 5 a method or version mismatch.
    std::vector<std::pair<ErrorCode, int>> table = {
        {ErrorCode::UnknownMethod, 5}, {ErrorCode::Unsupported, 1}, {ErrorCode::InvalidParams, 1},
        {ErrorCode::NotFound, 1}, {ErrorCode::PermissionDenied, 1}, {ErrorCode::Timeout, 4},
        {ErrorCode::DialogPending, 6}, {ErrorCode::CdpFailed, 3}, {ErrorCode::ProtocolError, 2},
        {ErrorCode::Cancelled, 2}, {ErrorCode::UserAborted, 2}, {ErrorCode::VersionTooOld, 5},
        {ErrorCode::MultipleBrowsersOnline, 1}, {ErrorCode::NoBrowserConnected, 1}};
    for (auto [code, exit] : table) {
        EXPECT_EQ(rpc(code, "x").exit_code(), exit);
        // An error that was already printed must still end the process with the same status as the
        // unprinted one.
        EXPECT_EQ(CliError(CliError::Rendered{code, "x"}).exit_code(), exit);
    }
    // This variant carries its exit status directly, so even 0 is passed through although the
    // message speaks of an unsuccessful status.
    EXPECT_EQ(CliError(CliError::RenderedExit{0}).exit_code(), 0);
    EXPECT_EQ(CliError(CliError::RenderedExit{0}).message(), "command reported an unsuccessful status");
    // Each with_context call puts its text in front, so the outermost step is read first and the
    // original cause last.
    LocalError chain = with_context(with_context(tolva::ipc_client::local_error("os failure"), "listen for SIGINT"),
                                    "wait for cancellation");
    CliError local(chain);
    EXPECT_EQ(local.exit_code(), 2);
    EXPECT_EQ(local.message(), "wait for cancellation: listen for SIGINT: os failure");
}

TEST(CliErrors, HintTable) {
    auto info = [](ErrorCode c, std::optional<nlohmann::json> d) {
        // The lookup takes a pointer to the data, null when there is none. It points into the
        // lambda's own parameter, which outlives the call.
        auto i = info_for_error(c, d ? &*d : nullptr);
        return std::string(i.summary);
    };
    EXPECT_EQ(info(ErrorCode::InvalidParams, std::nullopt), "invalid command parameters");
    // Data that is not an object, or a reason that is not a string, must fall back to the summary
    // of the code instead of throwing.
    EXPECT_EQ(info(ErrorCode::InvalidParams, nlohmann::json::array({"x"})), "invalid command parameters");
    EXPECT_EQ(info(ErrorCode::InvalidParams, nlohmann::json{{"reason", 5}}), "invalid command parameters");
    // Code and reason are judged together. The same reason gives one summary for Timeout, another
    // for CdpFailed, and has no effect on InvalidParams.
    EXPECT_EQ(info(ErrorCode::Timeout, nlohmann::json{{"reason", "screenshot_capture_failed"}}), "viewport screenshot timed out");
    EXPECT_EQ(info(ErrorCode::CdpFailed, nlohmann::json{{"reason", "screenshot_capture_failed"}}),
              "the browser could not capture the tab image");
    EXPECT_EQ(info(ErrorCode::InvalidParams, nlohmann::json{{"reason", "screenshot_capture_failed"}}),
              "invalid command parameters");
    EXPECT_EQ(info(ErrorCode::NotFound, nlohmann::json{{"reason", "session_idle_timeout"}}),
              "the session stopped after its idle timeout");
    EXPECT_EQ(info(ErrorCode::Timeout, nlohmann::json{{"reason", "session_idle_timeout"}}), "operation timed out");
    // Reasons are compared with case, so this spelling falls back to the plain NotFound summary.
    EXPECT_EQ(info(ErrorCode::NotFound, nlohmann::json{{"reason", "Session_Idle_Timeout"}}),
              "requested resource does not exist");
    EXPECT_EQ(info(ErrorCode::ProtocolError, nlohmann::json{{"reason", "user_denied"}}), "the user denied the tab borrow");
    // For this reason the summary does not depend on the pending dialog: without it, DialogPending
    // says that the operation is waiting for a decision.
    EXPECT_EQ(info(ErrorCode::DialogPending, nlohmann::json{{"reason", "target_covered"}}),
              "the selected target is not currently actionable");
    auto wheel = info_for_error(ErrorCode::Timeout, nullptr);
    EXPECT_EQ(wheel.hint, "retry the command; if timeouts persist, check `tolva logs` and confirm the browser is still responding");
    // A failed paint confirmation leaves open whether the page scrolled, so its hint forbids the
    // retry that the plain timeout hint recommends.
    nlohmann::json paint{{"reason", "input_paint_unconfirmed"}};
    EXPECT_EQ(info_for_error(ErrorCode::CdpFailed, &paint).hint,
              "do not repeat the wheel input; observe the page to check its scroll position before continuing");
}

TEST(CliErrors, TextRendering) {
    // The summary comes from the code, and the error's own message moves to the details line at
    // the end.
    auto r = render(rpc(ErrorCode::InvalidParams, "bad selector"), false);
    EXPECT_EQ(r.err, "error: invalid command parameters\nhint: check your command arguments; run `tolva <cmd> --help` "
                     "to see the expected format\ndetails: bad selector\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 1);
    // A "recovery" text in the data takes the place of the hint from the table.
    auto recovery = render(rpc(ErrorCode::InvalidParams, "m", nlohmann::json{{"reason", "tab_not_active"}, {"recovery", "do X"}}), false);
    EXPECT_TRUE(recovery.err.find("hint: do X\n") != std::string::npos) << recovery.err;
    // The details line is dropped when it would add nothing: here the message equals the summary,
    // and in the next check it is empty.
    EXPECT_EQ(render(rpc(ErrorCode::Timeout, "operation timed out"), false).err.find("details"), std::string::npos);
    EXPECT_EQ(render(rpc(ErrorCode::Timeout, ""), false).err.find("details"), std::string::npos);
    auto dialog = render(rpc(ErrorCode::DialogPending, "waiting", nlohmann::json{{"operation_id", "op1"}}), false);
    EXPECT_EQ(dialog.code, 6);
    // For a pending dialog the data is printed between summary and hint, so the reader gets the
    // operation_id needed to go on.
    EXPECT_TRUE(dialog.err.starts_with("error: operation is waiting for an agent dialog decision\n{\n  \"operation_id\": \"op1\"\n}\nhint: "))
        << dialog.err;
    EXPECT_EQ(render(CliError(CliError::RenderedExit{0}), false).err, "");
    auto rendered = render(CliError(CliError::Rendered{ErrorCode::Timeout, "x"}), true);
    EXPECT_EQ(rendered.code, 4);
    // Joining both streams checks in one step that JSON mode does not print an already rendered
    // error again.
    EXPECT_EQ(rendered.out + rendered.err, "");
    // A local error has no code to look up: the context chain itself is the error line, followed
    // by a hint about the daemon.
    auto local = render(CliError(with_context(tolva::ipc_client::local_error("refused"), "connect")), false);
    EXPECT_EQ(local.err, "error: connect: refused\nhint: is the daemon running? try `tolva daemon start` or `tolva status`\n");
    EXPECT_EQ(local.code, 2);

    // Writes a line and then reports failure, to show that output already written stays, the
    // failure is noted in brackets, and the hint still follows.
    struct Extras : RenderExtras {
        std::expected<void, std::string> write_extras(std::FILE* f) override {
            std::fputs("extra line\n", f);
            return std::unexpected(std::string("broken pipe"));
        }
    } extras;
    auto with_extras = render(rpc(ErrorCode::NotFound, "gone"), false, &extras);
    EXPECT_TRUE(with_extras.err.find("extra line\n(failed to render extras: broken pipe)\nhint: ") != std::string::npos);
}

TEST(CliErrors, JsonRendering) {
    auto r = render(rpc(ErrorCode::Timeout, "slow"), true);
    // In JSON mode the error goes to stdout, so a caller parsing that stream gets one document for
    // failures too.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\n  \"code\": \"timeout\",\n  \"message\": \"slow\",\n  \"hint\": \"retry the command; if timeouts "
                     "persist, check `tolva logs` and confirm the browser is still responding\",\n  \"exit_code\": 4\n}\n");
    auto refused = render(CliError(with_context(auto_start_disabled_error(), "ensure daemon is running")), true);
    auto j = nlohmann::json::parse(refused.out);
    // A local error has no protocol code, yet the "code" field is still present and holds null, so
    // readers can rely on the key.
    EXPECT_TRUE(j["code"].is_null());
    EXPECT_EQ(j["exit_code"], 2);
    EXPECT_TRUE(j["hint"].get<std::string>().starts_with("Restore the daemon in its owning environment"));
    EXPECT_EQ(j["message"], "ensure daemon is running: " + std::string(daemon_start_failure_text));
    auto data = render(rpc(ErrorCode::NotFound, "m", nlohmann::json{{"z", 1}, {"a", 2}}), true);
    // Keys inside "data" come out sorted, a before z, whatever order they were given in. The outer
    // fields keep a fixed order, with "message" ahead of "hint".
    EXPECT_NE(data.out.find("\"data\": {\n    \"a\": 2,\n    \"z\": 1\n  }"), std::string::npos) << data.out;
}
