#include "desktop/framework/core/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "desktop/framework/core/app.hpp"

namespace fw {
namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<fs::path> resolved(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

bool below(const fs::path& file, const fs::path& root) {
  auto rel = file.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

std::expected<LocalFile, FileRefusal> open_scoped_file(std::string_view request_path,
                                                       const std::vector<fs::path>& roots) {
  auto not_found = [&] { return std::unexpected(FileRefusal{404, "file not found"}); };
  auto forbidden = [&] { return std::unexpected(FileRefusal{403, "file outside the allowed scope"}); };
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  auto decoded = percent_decoded(request_path);
  if (!decoded) return not_found();
  if (!decoded->starts_with('/') || decoded->find('\0') != std::string::npos) return forbidden();
  fs::path asked(*decoded);
  for (const auto& part : asked) {
    if (part == "..") return forbidden();
  }
  // Links are followed first, so a link inside the scope cannot lead out of it.
  auto file = resolved(asked);
  if (!file) return not_found();
  bool allowed = false;
  for (const auto& root : roots) {
    if (auto r = resolved(root); r && below(*file, *r)) allowed = true;
  }
  if (!allowed) return forbidden();
  // The resolved path, not followed again: a link put in its place meanwhile is not opened.
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return not_found();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_found();
  }
  return LocalFile{fd, static_cast<std::uint64_t>(st.st_size), std::move(*file)};
}

std::vector<fs::path> scope_roots(const App& app, const std::vector<std::string>& scope) {
  std::vector<fs::path> roots;
  for (const auto& pattern : scope) {
    std::string_view name = pattern == "$APPDATA/**"        ? "appData"
                            : pattern == "$APPLOCALDATA/**" ? "appLocalData"
                                                            : "";
    if (name.empty()) continue;
    if (auto dir = app_base_directory(app, name)) roots.push_back(std::move(*dir));
  }
  return roots;
}

}  // namespace fw
