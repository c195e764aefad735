#pragma once
// Errors of the skill installation: a context phrase over its causes, shown joined by ": ".
#include <string>
#include <utility>
#include <vector>

namespace tolva::skill_install {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    std::string chain() const {
        std::string out = message;
        for (const auto& c : causes) out += ": " + c;
        return out;
    }
};

inline Error error(std::string message) { return Error{std::move(message), {}}; }
// Puts `context` over `inner`.
inline Error with_context(Error inner, std::string context) {
    Error out{std::move(context), {}};
    out.causes.push_back(std::move(inner.message));
    for (auto& c : inner.causes) out.causes.push_back(std::move(c));
    return out;
}
// The operating system's text for `err`, under `context` (none when empty).
Error os_error(std::string context, int err);

}  // namespace tolva::skill_install
