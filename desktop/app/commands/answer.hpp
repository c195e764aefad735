#pragma once
// How a command answers: a result written by the record codec as JSON text (records keep
// their declared member order), an error text as the rejection value; and the step that
// moves a command body onto the blocking pool.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "common/json/codec.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/commands/items_page_text.hpp"
#include "desktop/framework/core/invoke.hpp"

namespace desktop::app::commands {

template <class T>
std::string answer_text(const T& value) {
    return common::json::to_text(value);
}
// The listing answers a page of records on every scroll and search: written directly.
inline std::string answer_text(const library::LocalItemsPageOutput& page) { return items_page_text(page); }

template <class T>
void answer(const fw::Resolver& resolver, std::expected<T, std::string> result) {
    if (!result) {
        resolver.reject(std::move(result.error()));
        return;
    }
    if constexpr (std::is_void_v<T>) {
        resolver.resolve_json_text("null");
    } else {
        resolver.resolve_json_text(answer_text(*result));
    }
}

// Runs `body` (returning std::expected<T, std::string>) as one task on the blocking pool and
// answers with its outcome; a body that throws answers the task's panic text, and a body the
// pool dropped at shutdown answers its cancellation text.
template <class Body>
void run_blocking(Services& services, const fw::Resolver& resolver, Body body) {
    services.tasks->spawn_blocking([resolver, body = std::move(body)]() mutable { answer(resolver, body()); },
                                   [resolver](std::string failure) { resolver.reject(std::move(failure)); });
}

}  // namespace desktop::app::commands
