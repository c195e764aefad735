#pragma once
// The reply of the network-debug tool as the command line reads it: the protocol's records.

#include "tolva/protocol/tools/debug_result.hpp"

namespace tolva::ipc_client {

using DebugResult = protocol::tools::DebugResult;
using DebugEndpoint = protocol::tools::DebugEndpoint;
using DebugDuplicate = protocol::tools::DebugDuplicate;
using DebugAnalysis = protocol::tools::DebugAnalysis;
using DebugRun = protocol::tools::DebugRun;
using DebugOperation = protocol::tools::DebugOperation;
using DebugConsole = protocol::tools::DebugConsole;
using DebugPage = protocol::tools::DebugPage;
using DebugRecording = protocol::tools::DebugRecording;
using DebugEvidence = protocol::tools::DebugEvidence;
using DebugReplay = protocol::tools::DebugReplay;
using DebugPerformance = protocol::tools::DebugPerformance;
using DebugRuleMatch = protocol::tools::DebugRuleMatch;
using DebugRuleSpec = protocol::tools::DebugRuleSpec;
using DebugRule = protocol::tools::DebugRule;

}  // namespace tolva::ipc_client
