#pragma once
// Rows of the table whose subsystem is not built yet: the arguments decode for real (so the
// argument contract holds from the start), then the call is refused with a plain text.
#include <array>
#include <string>
#include <string_view>

#include "desktop/app/commands/args.hpp"
#include "desktop/app/commands/dispatcher.hpp"

namespace desktop::app::commands {

template <class... T>
void add_pending(CommandTable& table, std::string name, Mode mode,
                 std::array<std::string_view, sizeof...(T)> keys = {}) {
    table.add(std::move(name), mode, [keys](fw::Invocation& inv, Services&) {
        if (auto args = decode<T...>(inv, keys); !args) {
            inv.resolver.reject(std::move(args.error()));
            return;
        }
        inv.resolver.reject(not_available_text(inv.command));
    });
}

}  // namespace desktop::app::commands
