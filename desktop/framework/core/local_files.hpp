#pragma once
// The framework's file-serving URL scheme: "asset://localhost/" followed by the file's absolute
// path, percent-encoded. It delivers the local files the configured scope allows ("$APPDATA/**",
// "$APPLOCALDATA/**") to the application's own pages.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/framework/core/error.hpp"

namespace fw {

class App;

inline constexpr std::string_view kFileScheme = "asset";
inline constexpr std::string_view kFileUrlPrefix = "asset://localhost/";

// How a file is answered. A page gets from its data only what it shows as data: PDF, images,
// audio, video and plain text, under their own type; anything else (a web page, a script, a
// database) comes as bytes to save, never as a document that runs in the scheme's origin.
struct FileType {
  std::string content_type;
  bool attachment = false;
};
FileType served_file_type(const std::filesystem::path& path);

// The headers every answer of the scheme carries besides its CORS ones: the type, no sniffing,
// a sandbox with no script and a unique origin should the file be shown as a document (an SVG
// in a frame; a PDF excepted, see there), and the attachment disposition of what is not shown.
std::vector<std::pair<std::string, std::string>> served_file_headers(const FileType& type);

// An opened file to answer with; the descriptor belongs to whoever takes it.
struct LocalFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::filesystem::path path;  // as asked, below one of the roots
  FileType type;
};

struct FileRefusal {
  int status = 404;  // 403: outside the scope or not for this page; 404: no such regular file
  std::string message;
};

// The request path of a file URL ("/" and the encoded absolute path) to the file it names, opened
// only when it is a regular file below one of `roots` reached without a symbolic link: the part
// below the root is looked up beneath the root's descriptor, so no link, rename or ".." leads
// out. A path with a ".." component, a relative path or a NUL is refused before anything is
// looked up.
std::expected<LocalFile, FileRefusal> open_scoped_file(std::string_view request_path,
                                                       const std::vector<std::filesystem::path>& roots);

// The folders a scope's patterns name: "$APPDATA/**" and "$APPLOCALDATA/**" (every file below the
// application's data and local data folders). Other patterns give nothing.
std::vector<std::filesystem::path> scope_roots(const App& app, const std::vector<std::string>& scope);

// The application's folders as the path commands resolve them ("appData", "appLocalData", ...).
Result<std::filesystem::path> app_base_directory(const App& app, std::string_view name);

}  // namespace fw
