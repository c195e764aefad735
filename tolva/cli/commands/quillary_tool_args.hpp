#pragma once
// The options of `tolva quillary-tool`, the tool-call surface of the desktop application: one
// named tool, the owned session, and the JSON parameter text, which is read by the command.

#include <string>

#include "tolva/cli/args/parser.hpp"

namespace tolva::cli::quillary_tool {

struct QuillaryToolArgs {
    std::string name;
    std::string session;
    std::string params = "{}";
};

inline QuillaryToolArgs read_args(const args::Matches& m) {
    return QuillaryToolArgs{m.get<std::string>("name").value_or(""), m.get<std::string>("session").value_or(""),
                            m.get<std::string>("params").value_or("{}")};
}

}  // namespace tolva::cli::quillary_tool
