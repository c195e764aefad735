#pragma once
// Access control: permission manifests, the resolved access table and the
// authority that decides whether a webview may call a plugin command.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/error.hpp"

namespace fw::acl {

// Shell-style wildcard over a whole label: '*' any run, '?' one character,
// '[...]' one character of a set ('!' or '^' first negates). Case-sensitive;
// '/' and a leading '.' are ordinary characters.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const LabelPattern& other) const { return text_ == other.text_; }

  struct Token {
    enum class Kind : uint8_t { Literal, Any, Star, Class } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };

 private:
  std::string text_;
  std::vector<Token> tokens_;
};

// A URL pattern given as a constructor string ("http://localhost:9090").
// Components may hold literal text and '*' wildcards. A pattern without a path
// (or with "/" only), a query or a fragment matches any of them.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }
  bool operator==(const UrlPattern& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  // protocol, username, password, hostname, port, pathname, search, hash
  std::vector<LabelPattern> parts_;
};

struct GrantContext {
  enum class Kind : uint8_t { Local, Remote } kind = Kind::Local;
  std::optional<UrlPattern> url;  // present for Remote

  static GrantContext local() { return {}; }
  static GrantContext remote(UrlPattern pattern) { return {Kind::Remote, std::move(pattern)}; }
  bool operator==(const GrantContext&) const = default;
};

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<uint64_t> scope;
  bool operator==(const CommandGrant&) const = default;
};

// Scope values are kept as JSON texts: the framework only carries them.
struct ScopeValues {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;
  bool app_command_check = false;
};

struct AccessPermission {
  std::optional<uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<std::string>> scope_allow;  // JSON texts
  std::optional<std::vector<std::string>> scope_deny;   // JSON texts
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSetDef {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSetDef> default_set;
  std::map<std::string, AccessPermission> permissions;
  std::map<std::string, PermissionSetDef> permission_sets;
  std::optional<std::string> global_scope_schema;  // JSON text
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// Where a set or permission identifier leads. `default` names the default set.
struct Lookup {
  const PermissionSetDef* set = nullptr;
  const AccessPermission* permission = nullptr;
};
Lookup lookup(const ManifestMap& manifests, std::string_view qualified);

// "plugin:<name without core:>|<command>"
std::string command_key(std::string_view manifest, std::string_view command);

// Build-time form of grants: where they apply and which permissions they name.
struct GrantGroup {
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> webviews;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // qualified identifiers
};

// Resolves groups against the manifests into the allowed commands of a table.
// Every pattern is compiled as its grant is made; a pattern that does not
// compile, or an identifier that names nothing, fails the whole resolution.
Result<AccessTable> resolve_grant_groups(const ManifestMap& manifests, const std::vector<GrantGroup>& groups);

struct CallOrigin {
  bool local = true;
  std::string url;  // the page's full URL when remote
  static CallOrigin make_local() { return {}; }
  static CallOrigin make_remote(std::string url) { return {false, std::move(url)}; }
};

class AccessAuthority {
 public:
  AccessAuthority() = default;
  AccessAuthority(ManifestMap manifests, AccessTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  // The admitting grants, or the refusal text.
  Result<std::vector<const CommandGrant*>> resolve_access(std::string_view command, std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const CallOrigin& origin) const;

  static std::string refusal_text(std::string_view command);

  const ManifestMap& manifests() const { return manifests_; }
  const AccessTable& table() const { return table_; }

 private:
  ManifestMap manifests_;
  AccessTable table_;
};

}  // namespace fw::acl
