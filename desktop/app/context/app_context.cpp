/*
 * Assembles the application context from a set of built-in values and delivers it to the process
 * entry. The usual path starts in build_app_context_or_exit, which has build_on_context_thread run
 * the construction on a separate thread and wait for it. The construction makes the configuration,
 * parses the version, resolves the grants against the manifests and only then fills the caller's
 * optional. Errors travel upwards as strings in std::expected, and only the outermost function
 * turns one into a message and an exit.
 */
#include "desktop/app/context/app_context.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_assets.hpp"
#include "common/url/url.hpp"
#include "desktop/app/context/icon.hpp"
#include "desktop/framework/core/assets.hpp"
#include "desktop/framework/core/plugin_scripts.hpp"

#ifndef ORVAN_UPDATE_FEED
#error "ORVAN_UPDATE_FEED must be set by the build"
#endif
#ifndef ORVAN_UPDATE_PUBKEY
#error "ORVAN_UPDATE_PUBKEY must be set by the build"
#endif
#ifndef QUILLARY_DEVELOPMENT_MODE
#error "QUILLARY_DEVELOPMENT_MODE must be set by the build"
#endif

namespace desktop::app::context {
namespace {

// Named in construction errors, so a failure points at where the context is made.
constexpr std::string_view kSourcePlace = "desktop/app/context/app_context.cpp (build_app_context)";

constexpr std::string_view kAuthors = "Orvan Works";
constexpr std::string_view kDescription = "Orvan search front end packaged on fw webview";
constexpr std::string_view kPackageName = "desktop_new";

std::string construction_error(std::string_view what) {
  return fmt::format("{}: {}", kSourcePlace, what);
}

}  // namespace

// The macro must expand to an integer expression: 0 gives false and any other value true.
// defaults() copies the result into the values, where grant_groups reads it.
bool development_build() { return QUILLARY_DEVELOPMENT_MODE != 0; }

ContextValues ContextValues::defaults() {
  ContextValues v;
  v.dev_url = "http://127.0.0.1:4002/";
  v.version = "0.1.136";
  v.front_end_labels = {"app", "ext*", "tabbar", "zoom-panel"};
  // Shorter than the front-end list on purpose of access: "tabbar" and "zoom-panel" receive the
  // front-end grants but not the ferrule ones.
  v.automation_labels = {"app", "ext*"};
  // Filled in for every build. Whether these origins are granted anything is decided later in
  // grant_groups by the development flag.
  v.remote_origins = {"http://127.0.0.1:9090", "http://localhost:9090"};
  v.development = development_build();
  v.update_feed = ORVAN_UPDATE_FEED;
  v.update_pubkey = ORVAN_UPDATE_PUBKEY;
  return v;
}

// The development address is the only value that can fail here. The version is stored as plain
// text and is not checked until build_app_context parses it.
std::expected<fw::AppConfig, std::string> build_app_config(const ContextValues& v) {
  fw::AppConfig c;
  c.product_name = "Orvan";
  c.version = v.version;
  c.identifier = "com.orvan.search.prod";

  c.app.security.asset_protocol.scope = {"$APPDATA/**", "$APPLOCALDATA/**"};
  c.app.security.asset_protocol.enable = false;
  c.app.macos_private_api = true;
  c.app.with_global_api = true;

  auto dev = common::url::parse(v.dev_url);
  if (!dev) return std::unexpected(fmt::format("invalid development address `{}`: not an absolute URL", v.dev_url));
  c.build.dev_url = std::move(*dev);
  // The dist folders the embedded index is generated from, relative to this folder.
  c.build.frontend_dist = "../../assets";

  c.bundle.active = true;
  c.bundle.icon = {"icons/generated/icon.icns", "icons/generated/icon.ico", "icons/generated/icon.png"};
  c.bundle.external_bin = std::vector<std::string>{"resources/ferrule/tolva",
                                                   "resources/browser-host/quillary-browser-host"};

  nlohmann::json updater = nlohmann::json::object();
  updater["createUpdaterArtifacts"] = true;
  // The explicit array call keeps a single feed as a list with one element instead of a bare
  // string.
  updater["endpoints"] = nlohmann::json::array({v.update_feed});
  updater["pubkey"] = v.update_pubkey;
  c.plugins.emplace("updater", std::move(updater));
  c.plugins.emplace("deep-link", nlohmann::json{{"desktop", {{"schemes", {"orvan"}}}}});
  return c;
}

std::expected<void, std::string> build_app_context(std::optional<fw::AppContext>& place) {
  return build_app_context(place, ContextValues::defaults());
}

// Nothing touches place until the last step, so an early return leaves it as the caller passed it.
std::expected<void, std::string> build_app_context(std::optional<fw::AppContext>& place, const ContextValues& values) {
  auto config = build_app_config(values);
  if (!config) return std::unexpected(construction_error(config.error()));

  auto assets = std::make_unique<fw::AssetIndex>(kAppAssets);

  auto version = fw::SemVer::parse(values.version);
  if (!version) return std::unexpected(construction_error(version.error().message));
  // The product name is an optional that build_app_config sets on every successful return, so it
  // can be dereferenced. It must be read before the configuration is moved into the context below.
  fw::PackageIdentity identity{*config->product_name, std::move(*version), kAuthors, kDescription, kPackageName};

  auto manifests = build_manifests();
  // The grants are resolved while manifests is still intact; further down both the manifests and
  // the resulting table are moved into the authority.
  auto table = fw::acl::resolve_grant_groups(manifests, grant_groups(values));
  if (!table) return std::unexpected(construction_error(table.error().message));

  fw::AppContext ctx;
  ctx.config = std::move(*config);
  ctx.package_info = std::move(identity);
  ctx.app_icon = std::nullopt;
  ctx.default_window_icon = default_window_icon();
  ctx.authority = fw::acl::AccessAuthority(std::move(manifests), std::move(*table));
  ctx.assets = std::move(assets);
  ctx.plugin_global_scripts =
      std::vector<std::string_view>{fw::plugin_scripts::kGlobalApi, fw::plugin_scripts::kDeepLinkApi,
                                    fw::plugin_scripts::kDialogApi, fw::plugin_scripts::kShellApi,
                                    fw::plugin_scripts::kUpdaterApi};
  place.emplace(std::move(ctx));
  return {};
}

namespace {
// Shared by the waiting thread and the worker without a lock: the worker writes place and result,
// and the other side reads them only after the join. A fresh result already means success, so it
// does not prove that place was filled.
struct ThreadJob {
  ContextBuild build;
  std::optional<fw::AppContext> place;
  std::expected<void, std::string> result;
};

// Failures have to come back through result, because an exception that leaves a thread's start
// function ends the process. The thread name is 11 characters long, within the 15 that Linux
// allows.
void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  job->result = job->build(job->place);
  return nullptr;
}
}  // namespace

std::expected<fw::AppContext, std::string> build_on_context_thread(ContextBuild build) {
  // An empty build selects the default construction. The lambda is needed because
  // build_app_context is overloaded, so its bare name would not tell std::function which version
  // to take.
  ThreadJob job{build ? std::move(build) : ContextBuild([](auto& p) { return build_app_context(p); }), std::nullopt,
                {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 0x800000 is 8 * 1024 * 1024 = 8388608 bytes. The error text below states the same size and has
  // to change with it.
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so rc is what strerror must
  // be given.
  if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  // The job lives on this function's stack, so the function must not return or read the job before
  // the worker has ended.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(job.result.error());
  // Catches a supplied build that reports success without filling place. The build's own error is
  // tested first, so it takes precedence over this general one.
  if (!job.place) return std::unexpected(construction_error("no context was written"));
  return std::move(*job.place);
}

fw::AppContext build_app_context_or_exit(ContextBuild build) {
  auto ctx = build_on_context_thread(std::move(build));
  if (!ctx) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 ctx.error().c_str());
    std::fflush(stderr);
    std::exit(kContextFailureExitCode);
  }
  return std::move(*ctx);
}

}  // namespace desktop::app::context
