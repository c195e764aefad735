/*
 * Decides which commands a webview may call. Permission ids are expanded through manifests into
 * commands, and each command key gets a list of grants, each with a context (local or a URL
 * pattern) and compiled label patterns. At call time the authority looks up the key and returns
 * the grants whose context and label both fit, or a single refusal text. One small glob matcher
 * underlies it all: labels use it directly, and a URL pattern is eight such globs, one for each
 * URL component.
 */
#include "desktop/framework/core/acl.hpp"

#include <fmt/format.h>

#include "common/url/url.hpp"

namespace fw::acl {

// Turns the glob into a token list that matches() walks. Empty text gives no tokens and so matches
// only an empty string; UrlPattern relies on this for an absent port.
Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  LabelPattern p;
  p.text_ = std::string(text);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    Token t{};
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (!p.tokens_.empty() && p.tokens_.back().kind == Token::Kind::Star) continue;
      t.kind = Token::Kind::Star;
    } else if (c == '?') {
      t.kind = Token::Kind::Any;
    } else if (c == '[') {
      t.kind = Token::Kind::Class;
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        t.negated = true;
        ++j;
      }
      // A `]` in first place, even after `!` or `^`, is a member of the class rather than its end,
      // so `[]a]` accepts `]` or `a`, while `[]` fails as unclosed.
      bool first = true;
      bool closed = false;
      while (j < text.size()) {
        unsigned char lo = static_cast<unsigned char>(text[j]);
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A dash forms a range only with a character other than `]` after it. `[a-c]` stores the
        // range a to c, while `[a-]` stores `a` and `-` as two single-character ranges.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          unsigned char hi = static_cast<unsigned char>(text[j + 2]);
          if (hi < lo) {
            return fail(fmt::format("invalid label pattern `{}`: invalid range {}-{}", text, text[j], text[j + 2]));
          }
          t.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          t.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      if (!closed) return fail(fmt::format("invalid label pattern `{}`: unclosed character class", text));
      // Leaves i on the closing bracket; the loop's own increment then steps past it.
      i = j;
    } else {
      t.kind = Token::Kind::Literal;
      t.literal = c;
    }
    p.tokens_.push_back(std::move(t));
  }
  return p;
}

// Works on bytes, so `?` takes one byte and a non-ASCII UTF-8 character needs several. The whole
// string must match, not just a part of it.
bool LabelPattern::matches(std::string_view s) const {
  auto one = [&](const Token& t, unsigned char c) {
    switch (t.kind) {
      case Token::Kind::Literal: return static_cast<unsigned char>(t.literal) == c;
      case Token::Kind::Any: return true;
      case Token::Kind::Class: {
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
        return in != t.negated;
      }
      case Token::Kind::Star: return false;
    }
    return false;
  };
  size_t ti = 0, si = 0;
  // Only the latest star is remembered, since an earlier one never needs to take more once a later
  // one is reached. With `a*bc` on `abbc`, the star first takes nothing, `c` fails on the second
  // `b`, the star is widened to one byte, and `bc` then matches the rest.
  size_t star_t = std::string::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::Star) {
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens_.size() && one(tokens_[ti], static_cast<unsigned char>(s[si]))) {
      ++ti;
      ++si;
    } else if (star_t != std::string::npos) {
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::Star) ++ti;
  // Input is used up here, and trailing stars may match nothing; a token still left over means the
  // string was too short.
  return ti == tokens_.size();
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("invalid URL pattern `{}`: {}", text, why)); };
  for (char c : text) {
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '\\') {
      return bad("only literal text and `*` wildcards are supported");
    }
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("a scheme and a host are required");
  std::string_view protocol = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  // Components the pattern leaves out accept anything. The port is the exception: left out, it
  // stays empty and matches only a URL without an explicit port.
  std::string_view hash = "*", search = "*", path = "*";
  // The fragment is cut off first, then the query, then the path, because a later component may
  // contain the delimiters of an earlier one.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    hash = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    search = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto p = rest.find('/'); p != std::string_view::npos) {
    path = rest.substr(p);
    rest = rest.substr(0, p);
    if (path == "/") path = "*";
  }
  std::string_view username = "*", password = "*";
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto c = info.find(':');
    username = info.substr(0, c);
    password = c == std::string_view::npos ? std::string_view{"*"} : info.substr(c + 1);
  }
  std::string_view host = rest, port;
  // A colon followed later by `]` lies inside a bracketed host and does not start a port.
  if (auto c = rest.rfind(':'); c != std::string_view::npos && rest.find(']', c) == std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return bad("a scheme and a host are required");
  std::string port_text(port);
  // A default port is written as no port, as in parsed URLs.
  if ((protocol == "http" && port == "80") || (protocol == "https" && port == "443")) port_text.clear();
  UrlPattern out;
  out.text_ = std::string(text);
  // This order must stay the same as that of the values array in matches(), which pairs them by
  // index.
  for (std::string_view part : {protocol, username, password, host, std::string_view(port_text), path, search, hash}) {
    // Inside URL components '?' and '[' are literal characters.
    for (char c : part) {
      if (c == '[' || c == ']' || c == '?') {
        if (part.data() != host.data()) return bad("unsupported character in a component");
      }
    }
    auto compiled = LabelPattern::compile(part);
    if (!compiled) return bad(compiled.error().message);
    out.parts_.push_back(std::move(*compiled));
  }
  return out;
}

bool UrlPattern::matches(std::string_view url_text) const {
  auto url = common::url::parse(url_text);
  // Text that does not parse, or a URL without an authority, matches no pattern, not even one made
  // of stars.
  if (!url || !url->has_authority()) return false;
  const std::string port = url->port_text();
  const std::string_view values[] = {url->scheme, url->username, url->password, *url->host, port, url->path,
                                     url->query ? std::string_view(*url->query) : std::string_view{},
                                     url->fragment ? std::string_view(*url->fragment) : std::string_view{}};
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (!parts_[i].matches(values[i])) return false;
  }
  return true;
}

// Drops a leading `core:`, so manifest `core:window` with command `close` becomes
// `plugin:window|close`.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return fmt::format("plugin:{}|{}", manifest, command);
}

// Splits at the last colon because manifest names may contain one: `core:window:default` is id
// `default` in `core:window`. A set wins over a permission of the same name. The result points
// into `manifests`, and both pointers are null when nothing is found.
Lookup lookup(const ManifestMap& manifests, std::string_view qualified) {
  auto colon = qualified.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto manifest = manifests.find(std::string(qualified.substr(0, colon)));
  if (manifest == manifests.end()) return {};
  std::string id(qualified.substr(colon + 1));
  if (id == "default") {
    if (manifest->second.default_set) return {&*manifest->second.default_set, nullptr};
    return {};
  }
  if (auto set = manifest->second.permission_sets.find(id); set != manifest->second.permission_sets.end()) {
    return {&set->second, nullptr};
  }
  if (auto perm = manifest->second.permissions.find(id); perm != manifest->second.permissions.end()) {
    return {nullptr, &perm->second};
  }
  return {};
}

namespace {

// Collects (manifest, command) pairs in resolution order.
Result<void> collect(const ManifestMap& manifests, std::string_view qualified, int depth,
                     std::vector<std::pair<std::string, std::string>>& out) {
  // Also ends sets that include each other, which would otherwise recurse without end.
  if (depth > 16) return fail(fmt::format("permission set `{}` is nested too deeply", qualified));
  auto found = lookup(manifests, qualified);
  std::string_view manifest = qualified.substr(0, qualified.rfind(':'));
  if (found.permission) {
    for (const auto& c : found.permission->commands_allow) out.emplace_back(manifest, c);
    return {};
  }
  if (found.set) {
    for (const auto& member : found.set->permissions) {
      // A member without a colon belongs to the manifest of the set that lists it.
      std::string next = member.find(':') == std::string::npos ? fmt::format("{}:{}", manifest, member) : member;
      if (auto r = collect(manifests, next, depth + 1, out); !r) return r;
    }
    return {};
  }
  return fail(fmt::format("permission `{}` names no manifest, set or permission", qualified));
}

}  // namespace

// The first bad id or pattern fails the whole call, so no partial table is returned.
Result<AccessTable> resolve_grant_groups(const ManifestMap& manifests, const std::vector<GrantGroup>& groups) {
  AccessTable table;
  for (const auto& group : groups) {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& id : group.permissions) {
      if (auto r = collect(manifests, id, 0, commands); !r) return std::unexpected(r.error());
    }
    for (const auto& [manifest, command] : commands) {
      auto& list = table.allowed_commands[command_key(manifest, command)];
      // Compiles the label patterns afresh for each context. A local group with two remote URLs
      // thus adds three grants for each collected command.
      auto make = [&](GrantContext context) -> Result<CommandGrant> {
        CommandGrant grant;
        grant.context = std::move(context);
        for (const auto& w : group.webviews) {
          auto p = LabelPattern::compile(w);
          if (!p) return std::unexpected(p.error());
          grant.webviews.push_back(std::move(*p));
        }
        for (const auto& w : group.windows) {
          auto p = LabelPattern::compile(w);
          if (!p) return std::unexpected(p.error());
          grant.windows.push_back(std::move(*p));
        }
        return grant;
      };
      if (group.local) {
        auto g = make(GrantContext::local());
        if (!g) return std::unexpected(g.error());
        list.push_back(std::move(*g));
      }
      for (const auto& url : group.remote_urls) {
        auto pattern = UrlPattern::compile(url);
        if (!pattern) return std::unexpected(pattern.error());
        auto g = make(GrantContext::remote(std::move(*pattern)));
        if (!g) return std::unexpected(g.error());
        list.push_back(std::move(*g));
      }
    }
  }
  return table;
}

std::string AccessAuthority::refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// The pointers returned refer into table_ and hold only while it is unchanged. A success carries
// at least one grant; every refusal has the same text, whatever its cause.
Result<std::vector<const CommandGrant*>> AccessAuthority::resolve_access(std::string_view command,
                                                                         std::string_view window_label,
                                                                         std::string_view webview_label,
                                                                         const CallOrigin& origin) const {
  std::string key(command);
  // Checked before the grants, so a denial wins over any of them.
  if (table_.denied_commands.contains(key)) return fail(refusal_text(command));
  auto entry = table_.allowed_commands.find(key);
  if (entry == table_.allowed_commands.end()) return fail(refusal_text(command));
  std::vector<const CommandGrant*> admitted;
  for (const auto& grant : entry->second) {
    // Local grants serve only local origins and URL grants only the others, so a local call is
    // never admitted through a URL pattern.
    bool context_ok = grant.context.kind == GrantContext::Kind::Local
                          ? origin.local
                          : (!origin.local && grant.context.url && grant.context.url->matches(origin.url));
    if (!context_ok) continue;
    // One matching webview or window pattern is enough. A grant with neither kind admits nobody.
    bool label_ok = false;
    for (const auto& p : grant.webviews) label_ok = label_ok || p.matches(webview_label);
    if (!label_ok) {
      for (const auto& p : grant.windows) label_ok = label_ok || p.matches(window_label);
    }
    if (label_ok) admitted.push_back(&grant);
  }
  if (admitted.empty()) return fail(refusal_text(command));
  return admitted;
}

}  // namespace fw::acl
