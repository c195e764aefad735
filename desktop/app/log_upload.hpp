#pragma once
// Sending the desktop log on the user's request: one state record broadcast to the front end,
// the five commands, and the transfer (gzip snapshot, upload credentials from the service, a
// signed object-storage PUT, and the confirmation, which can be repeated on its own).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "desktop/framework/core/app.hpp"

namespace desktop::app::log_upload {

struct AuthContext {
    std::string api_base_url;
    std::string http_prefix;
    std::optional<std::string> authorization;
    std::optional<std::string> account_id;
};

struct PendingConfirmation {
    std::string log_id;
    std::string token_url;
    std::optional<std::string> account_id;
};

struct UploadState {
    std::uint64_t revision = 0;
    std::string stage;
    std::optional<std::string> log_id;
    std::optional<std::string> error;
    std::optional<PendingConfirmation> pending;
    // {"revision", "stage", "logId", "error"}
    std::string to_json_text() const;
};

// Deployment settings: the object-storage provider's domain suffix that endpoint hosts end
// with, and the application version sent with the log.
struct Settings {
    std::string storage_domain_suffix = ".aliyuncs.com";
    std::string app_version;
};
void set_settings(Settings settings);

// How the background upload runs (the command layer's blocking pool).
using Spawn = std::function<void(std::function<void()>)>;

std::expected<void, std::string> open(fw::App& app);
std::string get_log_upload_state();
std::expected<void, std::string> set_log_upload_language(fw::App& app, const std::string& caller, std::string_view language);
std::expected<void, std::string> dismiss_log_upload(fw::App& app, const std::string& caller);
std::expected<void, std::string> send_desktop_log(fw::App& app, const std::string& caller, AuthContext context,
                                                  bool retry_confirmation, const Spawn& spawn);

// The transfer's pieces.
std::expected<std::string, std::string> api_url(const AuthContext& context, std::string_view name);
std::expected<std::string, std::string> oss_url(std::string_view endpoint, std::string_view bucket,
                                                std::string_view object_key);
std::string oss_authorization(std::string_view access_key_id, std::string_view access_key_secret,
                              std::string_view security_token, std::string_view bucket, std::string_view object_key,
                              std::string_view date);

}  // namespace desktop::app::log_upload

namespace common::json {
template <>
struct Record<desktop::app::log_upload::AuthContext> {
    using R = desktop::app::log_upload::AuthContext;
    static constexpr std::string_view name = "AuthContext";
    static constexpr auto fields = std::tuple{
        required("apiBaseUrl", &R::api_base_url),
        required("httpPrefix", &R::http_prefix),
        optional("authorization", &R::authorization),
        optional("accountId", &R::account_id),
    };
};
}  // namespace common::json
