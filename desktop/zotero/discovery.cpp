/*
 * Finds the database through lookups that share one three-way answer: a value, nothing there, or a
 * failure text. A failure ends the search at once, while nothing there usually moves it on to the
 * next place. discover and discover_for_preview each pick a DiscoveryIo and hand it to
 * discover_with, which takes an explicit path or reads the profile registry and calls
 * resolve_profile, for one profile or for several that must agree. The install check at the end
 * only rewords a preview's plain not-found answer.
 */
#include "desktop/zotero/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/random/random.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/zotero/diagnostics.hpp"

namespace desktop::zotero {

namespace fs = std::filesystem;

namespace {

// Paths may hold bytes that are not UTF-8; the replace handler writes U+FFFD for them, where the
// default one would throw.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Line and column (1-based, columns in characters) of a byte offset, reading the bytes as
// lossy UTF-8 with every line-ending form counted as one line break.
std::pair<uint64_t, uint64_t> line_and_column(std::string_view content, std::size_t offset) {
  const std::string_view text = content.substr(0, offset);
  uint64_t line = 1, column = 1;
  bool leading = true;
  bool after_cr = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    i += step.length;
    if (leading && step.code_point == 0xFEFF) continue;
    leading = false;
    // The \r already counted this line break, so the \n of the pair is swallowed. Clearing the
    // flag lets the second \n of "\r\n\n" count as a new line.
    if (step.code_point == '\n' && after_cr) {
      after_cr = false;
      continue;
    }
    after_cr = step.code_point == '\r';
    if (step.code_point == '\n' || step.code_point == '\r') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

bool absolute(const std::optional<fs::path>& p) { return !p || p->is_absolute(); }

}  // namespace

DiscoveryContext context_from_home(const std::optional<fs::path>& home, const PlatformLayout& layout) {
  // Without HOME both paths stay absent, so discover_with reads no registry and, given no explicit
  // path, ends in not found.
  if (!home) return {};
  return DiscoveryContext{.registry_base = *home / layout.registry_base_in_home, .home = *home};
}

DiscoveryContext context_from_environment(const PlatformLayout& layout) {
  const char* home = std::getenv("HOME");
  return context_from_home(home ? std::optional<fs::path>(fs::path(home)) : std::nullopt, layout);
}

std::string config_error(std::string_view code, const fs::path& path, std::string_view stage, std::string_view reason,
                         std::optional<ConfigPosition> position, std::optional<int32_t> os_error) {
  nlohmann::json diagnostic = nlohmann::json::object();
  if (position) {
    const std::size_t offset = std::min(position->offset, position->content.size());
    auto [line, column] = line_and_column(position->content, offset);
    diagnostic["line"] = line;
    diagnostic["column"] = column;
    diagnostic["byteOffset"] = static_cast<uint64_t>(offset);
  } else {
    diagnostic["line"] = nullptr;
    diagnostic["column"] = nullptr;
    diagnostic["byteOffset"] = nullptr;
  }
  diagnostic["diagnosticId"] = common::random::uuid_v4();
  diagnostic["stage"] = stage;
  diagnostic["fileKind"] = stage == "environment"            ? "environment"
                           : path.filename() == "profiles.ini" ? "profiles.ini"
                                                               : "prefs.js";
  diagnostic["reason"] = reason;
  diagnostic["osErrorCode"] = os_error ? nlohmann::json(*os_error) : nlohmann::json(nullptr);
  nlohmann::json error{{"code", code}, {"diagnostic", diagnostic}};

  // Copied once the id is set, so the log line and the returned text can be matched by
  // diagnosticId; filePath must go on the copy only.
  nlohmann::json logged = error;
  logged["diagnostic"]["filePath"] = path.string();
  desktop::write_backend_log_line("[zotero-config] failed " + dump(logged));
  return dump(error);
}

std::string io_error(int error_number) {
  if (error_number == ENOENT) return std::string(kDatabaseNotFound);
  if (error_number == EACCES || error_number == EPERM) return std::string(kPermissionDenied);
  return std::string(kReadFailed);
}

std::expected<std::optional<std::string>, Failure> RealIo::read_config(const fs::path& path) {
  auto failure = [&](int error_number) {
    const bool denied = error_number == EACCES || error_number == EPERM;
    return std::unexpected(config_error(denied ? kPermissionDenied : kReadFailed, path, "read_config",
                                        denied ? "config_permission_denied" : "config_read_failed", std::nullopt,
                                        error_number ? std::optional<int32_t>(error_number) : std::nullopt));
  };
  // Non-blocking so a FIFO in place of a configuration file cannot stall discovery.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failure(errno);
  }
  struct stat st {};
  // fstat asks about the file already open, so the kind checked belongs to the bytes read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return failure(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // No call has failed here, so errno gives no reason; a fitting number is supplied for
    // osErrorCode instead.
    return failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return failure(e);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

std::expected<std::optional<fs::path>, Failure> RealIo::file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted and a dangling one counts
  // as absent.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>{};
    return std::unexpected(io_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kDatabaseInvalid));
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A file removed between stat and realpath comes out here as a not-found failure, not as absent,
  // so resolve_profile stops instead of trying its next candidate.
  if (!resolved) return std::unexpected(io_error(errno));
  fs::path canonical(resolved);
  std::free(resolved);
  return std::optional<fs::path>(std::move(canonical));
}

std::expected<std::optional<fs::path>, Failure> PreviewIo::file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>{};
    return std::unexpected(diagnostics::io(errno, "canonicalize_source", path));
  }
  auto canonical = diagnostics::canonical_file(path);
  if (!canonical) return std::unexpected(canonical.error());
  return std::optional<fs::path>(std::move(*canonical));
}

fs::path found(std::string_view source, fs::path path) {
  desktop::write_backend_log_line("[zotero-discovery] source=" + std::string(source) + " path=" + path.string());
  return path;
}

std::expected<fs::path, Failure> resolve_profile(DiscoveryIo& io, const DiscoveryContext& context,
                                                 const std::optional<fs::path>& profile) {
  if (profile) {
    const fs::path prefs_path = *profile / "prefs.js";
    auto bytes = io.read_config(prefs_path);
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes) {
      const std::string& content = **bytes;
      auto data_dir = parse_prefs(content);
      if (!data_dir)
        return std::unexpected(config_error(kConfigInvalid, prefs_path, "parse_prefs", data_dir.error().reason,
                                            ConfigPosition{content, data_dir.error().offset}, std::nullopt));
      // A custom data folder is final: if it holds no database the answer is not found, and the
      // default places below are not tried, since a database there would not be the one these
      // preferences name.
      if (*data_dir) {
        auto database = io.file(**data_dir / "zotero.sqlite");
        if (!database) return std::unexpected(database.error());
        if (!*database) return std::unexpected(std::string(kDatabaseNotFound));
        return found("profile-custom", std::move(**database));
      }
    }
  }

  // The order decides which database wins when several exist. With home /home/u,
  // /home/u/Zotero/zotero.sqlite comes first, then the profile's own folder, then the registry
  // folder.
  std::vector<std::pair<std::string_view, fs::path>> candidates;
  if (context.home) candidates.emplace_back("home", *context.home / "Zotero/zotero.sqlite");
  if (profile) candidates.emplace_back("profile-legacy", *profile / "zotero/zotero.sqlite");
  if (context.registry_base) candidates.emplace_back("roaming-legacy", *context.registry_base / "zotero.sqlite");
  for (auto& [source, candidate] : candidates) {
    auto database = io.file(candidate);
    // A candidate that exists but cannot be used ends the search, so the error is not hidden by a
    // database found further down.
    if (!database) return std::unexpected(database.error());
    if (*database) return found(source, std::move(**database));
  }
  return std::unexpected(std::string(kDatabaseNotFound));
}

std::expected<fs::path, Failure> discover_with(DiscoveryIo& io, const DiscoveryContext& context,
                                               const std::optional<fs::path>& explicit_path) {
  // Handled before the environment checks, so a relative HOME does not block a path that was given
  // outright.
  if (explicit_path) {
    auto database = io.file(*explicit_path);
    if (!database) return std::unexpected(database.error());
    if (!*database) return std::unexpected(std::string(kDatabaseNotFound));
    return found("explicit", std::move(**database));
  }
  for (const auto* p : {&context.registry_base, &context.home}) {
    // A HOME of "me" makes registry_base me/.zotero/zotero, which is refused here before it can be
    // looked up from the working directory.
    if (!absolute(*p))
      return std::unexpected(config_error(kConfigInvalid, **p, "environment", "environment_path_not_absolute",
                                          std::nullopt, std::nullopt));
  }

  std::vector<Profile> profiles;
  if (context.registry_base) {
    const fs::path registry = *context.registry_base / "profiles.ini";
    auto bytes = io.read_config(registry);
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes) {
      const std::string& content = **bytes;
      if (auto bad = first_invalid_utf8(content))
        return std::unexpected(config_error(kConfigInvalid, registry, "read_config", "invalid_utf8",
                                            ConfigPosition{content, *bad}, std::nullopt));
      auto parsed = parse_profiles(*context.registry_base, content);
      if (!parsed)
        return std::unexpected(config_error(kConfigInvalid, registry, "parse_profiles", parsed.error().reason,
                                            ConfigPosition{content, parsed.error().offset}, std::nullopt));
      profiles = std::move(*parsed);
    }
  }

  std::vector<const Profile*> defaults;
  for (const Profile& p : profiles)
    if (p.is_default) defaults.push_back(&p);
  if (defaults.size() == 1) return resolve_profile(io, context, defaults.front()->path);
  if (profiles.empty()) return resolve_profile(io, context, std::nullopt);
  if (profiles.size() == 1) return resolve_profile(io, context, profiles.front().path);

  // Reached with two or more profiles and either no default or several. Each is resolved, and they
  // must lead to the same file: two profiles without a custom folder can both arrive at the
  // database in home, while a custom folder elsewhere for one of them makes the choice ambiguous.
  std::optional<fs::path> agreed;
  for (const Profile& p : profiles) {
    auto database = resolve_profile(io, context, p.path);
    if (!database) {
      // One profile without a database already breaks the agreement. The answer is ambiguous even
      // if no profile has one, so discover_for_preview does not turn this case into
      // ZOTERO_NOT_INSTALLED.
      if (database.error() == kDatabaseNotFound) return std::unexpected(std::string(kDatabaseAmbiguous));
      return database;
    }
    // Component by component, as paths compare.
    if (agreed && *agreed != *database) return std::unexpected(std::string(kDatabaseAmbiguous));
    agreed = std::move(*database);
  }
  return *agreed;
}

std::expected<fs::path, Failure> discover(const DiscoveryContext& context,
                                          const std::optional<fs::path>& explicit_path) {
  RealIo io;
  auto result = discover_with(io, context, explicit_path);
  if (!result) desktop::write_backend_log_line("[zotero-discovery] failed error=" + result.error());
  return result;
}

std::expected<fs::path, Failure> discover_for_preview(const DiscoveryContext& context,
                                                      const std::optional<fs::path>& explicit_path) {
  PreviewIo io;
  auto result = discover_with(io, context, explicit_path);
  // The install check stands last, so the disk is searched for the program only after a plain
  // not-found; other failures, such as a configuration error, go back unchanged.
  if (!result && !explicit_path && result.error() == kDatabaseNotFound && !detect_zotero_installed())
    return std::unexpected(std::string(kNotInstalled));
  return result;
}

InstallEnvironment install_environment_from_process() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  InstallEnvironment env{.path = get("PATH"), .xdg_data_home = get("XDG_DATA_HOME"), .xdg_data_dirs = get("XDG_DATA_DIRS")};
  if (auto home = get("HOME")) env.home = fs::path(*home);
  return env;
}

std::vector<fs::path> install_candidates(const InstallEnvironment& env) {
  std::vector<fs::path> out;
  auto push = [&out](fs::path p) {
    // A repeated path keeps its first place: the PATH entries /usr/bin and /usr/bin/ both give
    // /usr/bin/zotero, which is listed once.
    for (const fs::path& q : out)
      if (q == p) return;
    out.push_back(std::move(p));
  };
  auto split = [](std::string_view list) {
    // "/usr/bin::bin:/opt" gives /usr/bin and /opt; the empty and the relative piece are dropped.
    std::vector<fs::path> parts;
    while (true) {
      const std::size_t colon = list.find(':');
      const std::string_view part = list.substr(0, colon);
      // Empty and relative entries would make the answer depend on the working directory.
      if (!part.empty() && part.front() == '/') parts.emplace_back(part);
      // Must leave before remove_prefix: npos + 1 wraps to 0, so the last piece would be read
      // again forever.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
    return parts;
  };
  if (env.path)
    for (const fs::path& dir : split(*env.path)) push(dir / "zotero");

  std::vector<fs::path> data_dirs;
  if (env.xdg_data_home && !env.xdg_data_home->empty() && env.xdg_data_home->front() == '/')
    data_dirs.emplace_back(*env.xdg_data_home);
  else if (env.home && env.home->is_absolute())
    data_dirs.push_back(*env.home / ".local/share");
  for (const fs::path& dir :
       split(env.xdg_data_dirs && !env.xdg_data_dirs->empty() ? *env.xdg_data_dirs : "/usr/local/share:/usr/share"))
    data_dirs.push_back(dir);
  for (const fs::path& dir : data_dirs) push(dir / "applications/zotero.desktop");
  return out;
}

bool detect_zotero_installed(const InstallEnvironment& env) {
  for (const fs::path& candidate : install_candidates(env)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // The file name tells the two kinds of candidate apart. A program must be a regular file as
    // well as executable, since folders usually carry the execute bit and would pass access alone;
    // a desktop entry need only exist.
    if (candidate.filename() == "zotero") {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return true;
    } else {
      return true;
    }
  }
  return false;
}

bool detect_zotero_installed() { return detect_zotero_installed(install_environment_from_process()); }

}  // namespace desktop::zotero
