// Checks a host policy document before it is sent, the way the agent reads
// it, and names the line and key at fault.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vexa::cli {

struct PolicySummary {
  std::string type;
  std::string name;
  std::string module;
};

// The document's envelope and object read as the agent's module would read
// them; checks also what the agent would accept but never act on (an empty
// name, an unknown module or event type). The error reads
// "line N: key "object.name" ...", or without a line when there is none to name.
Result<PolicySummary> CheckPolicyDocument(std::string_view document);

// The line (from 1) of the last occurrence of the key path ("object.name",
// "object.fileProtectList[0].severity"), keys compared without regard to
// letter case as the agent does; 0 when the path is not in the document.
std::size_t LineOfKey(std::string_view document, std::string_view path);

}  // namespace vexa::cli
