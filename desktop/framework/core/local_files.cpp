#include "desktop/framework/core/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/fs/fs.hpp"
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

// `file` relative to `root`, when it lies below it; both are absolute and free of "..".
std::optional<fs::path> below(const fs::path& file, const fs::path& root) {
  auto rel = file.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FileType served_file_type(const fs::path& path) {
  // By the name alone, and only from this list: a guess from the contents or from the system's
  // table would turn a cached "x.html" into a page of the scheme's origin.
  static constexpr std::pair<std::string_view, std::string_view> kShown[] = {
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".apng", "image/apng"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      // An image that is also a document with scripts: shown in an <img> it runs none, and as a
      // document the sandbox below keeps them off.
      {".svg", "image/svg+xml"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".flac", "audio/flac"},
      {".aac", "audio/aac"},
      {".m4a", "audio/mp4"},
      {".weba", "audio/webm"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".ogv", "video/ogg"},
      {".mov", "video/quicktime"},
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
      {".csv", "text/plain; charset=utf-8"},
  };
  const std::string extension = lower_ascii(path.extension().string());
  for (const auto& [ext, type] : kShown) {
    if (extension == ext) return FileType{std::string(type), false};
  }
  return FileType{"application/octet-stream", true};
}

std::vector<std::pair<std::string, std::string>> served_file_headers(const FileType& type) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", type.content_type},
      {"X-Content-Type-Options", "nosniff"},
  };
  // A PDF is shown by the engine's own viewer, whose scripts the sandbox would stop (the preview
  // stays blank); under its type and with no sniffing it is never read as a page of its own.
  if (type.content_type != "application/pdf") headers.emplace_back("Content-Security-Policy", "sandbox");
  if (type.attachment) headers.emplace_back("Content-Disposition", "attachment");
  return headers;
}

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
  asked = asked.lexically_normal();
  std::optional<FileRefusal> refusal;
  for (const auto& root : roots) {
    // The root as configured or as resolved: the front end may name a file by either.
    fs::path configured = root.lexically_normal();
    if (!configured.has_filename() && configured.has_relative_path()) configured = configured.parent_path();
    std::vector<fs::path> forms = {configured};
    if (auto r = resolved(root); r && *r != forms.front()) forms.push_back(*r);
    for (const auto& form : forms) {
      auto rel = below(asked, form);
      if (!rel) continue;
      // The root itself is the application's own folder and may be reached through a link; below
      // it, nothing is.
      int dir = ::open(form.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        refusal = FileRefusal{404, "file not found"};
        continue;
      }
      auto fd = common::fs::open_beneath(dir, rel->string(), O_RDONLY | O_NONBLOCK);
      ::close(dir);
      if (!fd) {
        const int err = fd.error().code.value();
        refusal = err == ELOOP || err == EXDEV ? FileRefusal{403, "file outside the allowed scope"}
                                               : FileRefusal{404, "file not found"};
        continue;
      }
      struct stat st {};
      if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(*fd);
        refusal = FileRefusal{404, "file not found"};
        continue;
      }
      return LocalFile{*fd, static_cast<std::uint64_t>(st.st_size), asked, served_file_type(asked)};
    }
  }
  if (refusal) return std::unexpected(*refusal);
  return forbidden();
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
