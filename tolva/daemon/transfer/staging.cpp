#include "tolva/daemon/transfer/staging.hpp"

#include "common/json/codec.hpp"
#include "tolva/daemon/transfer/registry.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace tolva::daemon::transfer {

namespace asio = boost::asio;
namespace background_pdf = remote::background_pdf;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;
namespace tools = protocol::tools;

namespace {

RpcError fail(ErrorCode code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }

// Bytes that are not UTF-8 become U+FFFD, one per maximal invalid sequence start.
std::string lossy_utf8(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) len = 2;
        else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0)) len = 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90)) len = 4;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(in, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace

std::expected<StagedCall, RpcError> stage_tool_call(Method method, const json& params, const SessionId& session,
                                                    DaemonState& state) {
    if (method == Method::ToolUpload) {
        auto p = common::json::from_value<tools::UploadParams>(params);
        if (!p) return std::unexpected(fail(ErrorCode::InvalidParams, p.error().to_string()));
        if (p->files.empty() || p->files.size() > MAX_UPLOAD_FILES)
            return std::unexpected(fail(ErrorCode::InvalidParams, "upload requires 1..=20 files"));
        std::vector<std::string> ids;
        for (const auto& f : p->files) ids.push_back(f.transfer_id);
        auto paths = state.transfers->resolve_uploads(session, ids);
        if (!paths) return std::unexpected(std::move(paths.error()));
        for (std::size_t i = 0; i < p->files.size(); ++i) p->files[i].staged_path = lossy_utf8((*paths)[i].string());
        return StagedCall{common::json::to_value(*p), std::nullopt};
    }
    if (method == Method::ToolDownload) {
        auto p = common::json::from_value<tools::DownloadParams>(params);
        if (!p) return std::unexpected(fail(ErrorCode::InvalidParams, p.error().to_string()));
        auto began = state.transfers->begin_download(session);
        if (!began) return std::unexpected(std::move(began.error()));
        p->browser_relative_dir = began->browser_relative_dir;
        p->max_byte_size = DOWNLOAD_MAX_BYTE_SIZE;
        auto out = common::json::to_value(*p);
        if (remote::local_transfer_flag(state.options.server)) out["background_pdf"] = true;
        return StagedCall{std::move(out), began->transfer_id};
    }
    return StagedCall{params, std::nullopt};
}

asio::awaitable<std::optional<RpcError>> probe_background_pdf(const BackgroundImport& call) {
    auto left = background_pdf::remaining(call.deadline, call.cancelled);
    if (!left) co_return std::move(left.error());
    json params = json::object();
    params["session_id"] = call.session;
    auto reply = co_await call.send(std::string("tool.download_capabilities"), std::move(params), *left);
    co_return background_pdf::check_capabilities(reply);
}

asio::awaitable<std::expected<json, RpcError>> finish_staged(Method method, const StagedCall& staged,
                                                             std::expected<json, RpcError> reply, DaemonState& state,
                                                             BackgroundImport background) {
    if (method != Method::ToolDownload || !staged.download_transfer) co_return reply;
    const auto& id = *staged.download_transfer;
    auto failed = [&](RpcError e) {
        state.transfers->release(id);
        return std::unexpected(std::move(e));
    };
    if (!reply) co_return failed(std::move(reply.error()));
    auto result = common::json::from_value<tools::DownloadResult>(*reply);
    if (!result)
        co_return failed(fail(ErrorCode::ProtocolError, "invalid tool.download result: " + result.error().to_string()));
    std::uint64_t size = 0;
    if (!result->download_id) {
        if (!result->browser_path)
            co_return failed(fail(ErrorCode::ProtocolError, "tool.download returned no supported download source"));
        auto imported = state.transfers->import_download(id, *result->browser_path);
        if (!imported) co_return failed(std::move(imported.error()));
        size = *imported;
    } else {
        if (!remote::local_transfer_flag(state.options.server))
            co_return failed(fail(ErrorCode::PermissionDenied, "background PDFs require the authenticated local-transfer opt-in"));
        auto registry = state.transfers;
        auto session = background.session;
        background_pdf::Staging staging{
            [registry, id, session](std::uint64_t announced) { return registry->background_download_file(id, session, announced); },
            [registry, id, session] { return registry->finish_background_download(id, session); },
            [registry, id] { registry->release(id); }};
        background_pdf::ImportRequest request{*result->download_id, session, result->byte_size,
                                              result->browser_path.has_value() || result->transfer_id.has_value(),
                                              background.deadline, background.cancelled};
        auto imported = co_await background_pdf::import(background.send, std::move(staging), std::move(request));
        if (!imported) co_return failed(std::move(imported.error()));
        size = *imported;
    }
    result->download_id.reset();
    result->browser_path.reset();
    result->transfer_id = id;
    result->byte_size = size;
    co_return common::json::to_value(*result);
}

}  // namespace tolva::daemon::transfer
