#pragma once
// The process entry of tolva: parse, set up logging, store the action context, run one command
// and turn its outcome into the exit status.

#include <cstdint>
#include <string>
#include <vector>

namespace tolva::cli {

std::uint8_t run_main(const std::vector<std::string>& arguments);

}  // namespace tolva::cli
