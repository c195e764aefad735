#pragma once
// The framework's file-serving URL scheme: "asset://localhost/" followed by the file's absolute
// path, percent-encoded. It delivers the local files the configured scope allows ("$APPDATA/**",
// "$APPLOCALDATA/**") to the application's own pages.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/error.hpp"

namespace fw {

class App;

inline constexpr std::string_view kFileScheme = "asset";
inline constexpr std::string_view kFileUrlPrefix = "asset://localhost/";

// An opened file to answer with; the descriptor belongs to whoever takes it.
struct LocalFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::filesystem::path path;  // resolved
};

struct FileRefusal {
  int status = 404;  // 403: outside the scope or not for this page; 404: no such regular file
  std::string message;
};

// The request path of a file URL ("/" and the encoded absolute path) to the file it names, opened
// only when it is a regular file whose resolved path (links followed) lies below one of `roots`.
// A path with a ".." component, a relative path or a NUL is refused before anything is looked up.
std::expected<LocalFile, FileRefusal> open_scoped_file(std::string_view request_path,
                                                       const std::vector<std::filesystem::path>& roots);

// The folders a scope's patterns name: "$APPDATA/**" and "$APPLOCALDATA/**" (every file below the
// application's data and local data folders). Other patterns give nothing.
std::vector<std::filesystem::path> scope_roots(const App& app, const std::vector<std::string>& scope);

// The application's folders as the path commands resolve them ("appData", "appLocalData", ...).
Result<std::filesystem::path> app_base_directory(const App& app, std::string_view name);

}  // namespace fw
