#pragma once
// The automation's races run where their sides do (see common/async/on_strand.hpp).
#include "common/async/on_strand.hpp"

namespace desktop::automation {

using common::async::on_own_strand;
using common::async::on_strand;
using common::async::Strand;

}  // namespace desktop::automation
