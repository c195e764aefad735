/*
 * Words the error for a lookup by type that finds no value, with the type's name made readable
 * where possible.
 */
#include "desktop/framework/core/state.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace fw {

std::string StateRegistry::not_managed_text(const char* type_name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence `std::free`.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type_name, nullptr, nullptr, &status),
                                                   std::free);
  return fmt::format("state not managed: no value of type `{}` was registered with manage()",
                     status == 0 && demangled ? demangled.get() : type_name);
}

}  // namespace fw
