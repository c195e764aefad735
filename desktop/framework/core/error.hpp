#pragma once
// The framework's error value: one human-readable text. Errors never cross a
// module boundary as exceptions.
#include <expected>
#include <string>
#include <utility>

namespace fw {

struct Error {
  std::string message;
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

template <class T = void>
using Result = std::expected<T, Error>;

}  // namespace fw
