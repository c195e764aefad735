#pragma once
// The dialog plugin: native file choosers and message boxes for pages. Every dialog is attached
// to the calling page's window and answers when the user closes it.
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace fw::plugins {

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  // ask {message, options}: whether Yes was chosen; confirm: whether OK was; message: null once
  // closed; open {options}: a path, a list of paths (multiple) or null; save {options}: a path
  // or null. Options: title, defaultPath, filters [{name, extensions}], multiple, directory,
  // kind ("info", "warning", "error"), okLabel, cancelLabel.
  bool extend_api(Invocation& inv) override;
};

}  // namespace fw::plugins
