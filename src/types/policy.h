// Host policy documents: the event envelope, the common header, the
// file-protection and ransomware policy objects, their reading and their
// canonical JSON re-write.
//
// Reading (every Parse function): keys are matched without regard to letter
// case (ASCII letters, and U+017F and U+212A as "s" and "k"); among keys that
// match one field the last in the document wins. Unknown keys are ignored,
// whatever they hold. A JSON null leaves a field as it was (zero in a fresh
// record); as a list element it gives "" or a zero record. A list value
// replaces the whole list; an object value is read into the record as it
// stands, so a repeated object key only changes the fields it names. Text that
// is not JSON (trailing data included), a document that is neither an object
// nor null, and a value of the wrong JSON type (a string for "severity", a
// number for "name", a fraction, exponent or out-of-range number for an
// integer) fail the whole document; the error is one sentence naming the key.
// Ill-formed UTF-8 and unpaired surrogate escapes inside strings read as
// U+FFFD.
//
// Writing (PolicyJson): one line of compact JSON, no trailing newline, keys in
// the order of the records below (header first); optional keys are left out
// when empty, false or 0; strings are escaped by json::AppendEscaped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace vexa {

// Module names.
inline constexpr std::string_view kFileProtectModuleName = "access_control";
inline constexpr std::string_view kRansomwareModuleName = "ransomware";

// Event types acted on (compared byte for byte).
inline constexpr std::string_view kEventAdded = "ADDED";
inline constexpr std::string_view kEventModified = "MODIFIED";
inline constexpr std::string_view kEventDeleted = "DELETED";

// The common header: the first keys of every policy object.
struct VexaSecurityPolicyBase {
  std::string Name;               // "name", always written
  std::string Module;             // "module", always written
  int64_t Severity = 0;           // "severity", always written
  std::vector<std::string> Tags;  // "tags", when not empty
  std::string Message;            // "message", when not empty
  std::string Action;             // "action", when not empty
  bool operator==(const VexaSecurityPolicyBase&) const = default;
};

// A subject of a protected object: a program's executable path.
struct MatchSourceType {
  std::string Path;  // "subPath", when not empty
  bool operator==(const MatchSourceType&) const = default;
};

// One protected object (a file, or a directory and everything under it).
struct FilePathType {
  std::string Path;                     // "objPath", always
  std::string Mode;                     // "mode", when not empty
  bool ReadOnly = false;                // "readOnly", when true
  bool OwnerOnly = false;               // "ownerOnly", when true
  std::vector<MatchSourceType> FromSource;  // "fromSource", when not empty
  int64_t Severity = 0;                 // "severity", when not 0
  std::vector<std::string> Tags;        // "tags", when not empty
  std::string Message;                  // "message", when not empty
  std::string Action;                   // "action", when not empty
  bool operator==(const FilePathType&) const = default;
};

// One preFileList rule.
struct Path {
  std::string Path;    // "path", always
  std::string Mode;    // "mode", when not empty
  std::string Desc;    // "desc", when not empty
  std::string Action;  // "action", when not empty
  bool operator==(const struct Path&) const = default;
};

struct FilePreType {
  bool Switch = false;              // "switch-on", always
  std::vector<struct Path> Paths;   // "rules", when not empty
  bool operator==(const FilePreType&) const = default;
};

// One protected program.
struct ProcessProtectType {
  std::string Path;    // "path", always
  std::string Mode;    // "mode", when not empty
  std::string Desc;    // "desc", when not empty
  std::string Action;  // "action", when not empty
  bool operator==(const ProcessProtectType&) const = default;
};

// One forbidden program.
struct ProcessBlackType {
  std::string Path;    // "path", always
  std::string Desc;    // "desc", when not empty
  std::string Action;  // "action", when not empty
  bool operator==(const ProcessBlackType&) const = default;
};

// Parsed, stored and returned; not compiled.
struct FileDirectoryType {
  std::string Directory;                    // "dir", always
  bool ReadOnly = false;                    // "readOnly"
  bool Recursive = false;                   // "recursive"
  bool OwnerOnly = false;                   // "ownerOnly"
  std::vector<MatchSourceType> FromSource;  // "fromSource"
  int64_t Severity = 0;                     // "severity"
  std::vector<std::string> Tags;            // "tags"
  std::string Message;                      // "message"
  std::string Action;                       // "action"
  bool operator==(const FileDirectoryType&) const = default;
};

// Parsed, stored and returned; not compiled.
struct FilePatternType {
  std::string Pattern;            // "pattern", always
  bool ReadOnly = false;          // "readOnly"
  bool OwnerOnly = false;         // "ownerOnly"
  int64_t Severity = 0;           // "severity"
  std::vector<std::string> Tags;  // "tags"
  std::string Message;            // "message"
  std::string Action;             // "action"
  bool operator==(const FilePatternType&) const = default;
};

// The file-protection policy object: the header, then these keys in order.
struct VexaFileHostSecurityPolicy : VexaSecurityPolicyBase {
  std::vector<FilePathType> MatchPaths;                // "fileProtectList", when not empty
  FilePreType MatchPrePaths;                           // "preFileList", always
  std::vector<ProcessProtectType> MatchProcessProtect;  // "processProtectList", when not empty
  std::vector<ProcessBlackType> MatchProcessBlack;      // "processBlackList", when not empty
  std::vector<FileDirectoryType> MatchDirectories;      // "matchDirectories", when not empty
  std::vector<FilePatternType> MatchPatterns;           // "matchPatterns", when not empty
  bool operator==(const VexaFileHostSecurityPolicy&) const = default;
};

struct WannaCryDirType {
  std::string Dir;  // "dir", when not empty
  bool operator==(const WannaCryDirType&) const = default;
};

struct WannaCryWhiteListType {
  std::string Path;  // "path", when not empty
  bool operator==(const WannaCryWhiteListType&) const = default;
};

// The ransomware policy object: the header, then these keys in order.
struct VexaRansomwareHostSecurityPolicy : VexaSecurityPolicyBase {
  bool SwitchOn = false;                         // "switch-on", when true
  bool KillProcess = false;                      // "kill-process", when true
  std::vector<WannaCryDirType> DecoyFileDir;     // "decoyFileDir", when not empty
  std::vector<WannaCryWhiteListType> WhiteList;  // "whiteList", when not empty
  bool operator==(const VexaRansomwareHostSecurityPolicy&) const = default;
};

// Envelopes: {"type": ..., "object": {...}}.
struct VexaSecurityPolicyEventBase {
  std::string Type;
  VexaSecurityPolicyBase Object;
};
struct VexaFileHostPolicyEvent {
  std::string Type;
  VexaFileHostSecurityPolicy Object;
};
struct VexaRansomwareHostPolicyEvent {
  std::string Type;
  VexaRansomwareHostSecurityPolicy Object;
};

// A stored policy object of either module.
using PolicyObject = std::variant<VexaFileHostSecurityPolicy, VexaRansomwareHostSecurityPolicy>;

// Module name -> its policies, in order.
using HostPolicyMap = std::map<std::string, std::vector<PolicyObject>, std::less<>>;

// What became of one policy event.
struct PolicyEventResult {
  enum class Outcome {
    kApplied,   // the store took the event (an unknown event type changes nothing)
    kIgnored,   // no module of that name is registered
    kRejected,  // the module refused the document or its rules; nothing changed
  };
  Outcome outcome = Outcome::kApplied;
  std::string reason;  // for kRejected: one sentence
};

// The header of a stored object.
const VexaSecurityPolicyBase& PolicyHeader(const PolicyObject& policy);

// Envelope with the header only (the policy service routes by it).
Result<VexaSecurityPolicyEventBase> ParseSecurityPolicyEvent(std::string_view document);
// A bare object read as its header only (a cache file, to learn its module).
Result<VexaSecurityPolicyBase> ParseSecurityPolicyBase(std::string_view document);

Result<VexaFileHostPolicyEvent> ParseFileHostPolicyEvent(std::string_view document);
Result<VexaFileHostSecurityPolicy> ParseFileHostSecurityPolicy(std::string_view document);
Result<VexaRansomwareHostPolicyEvent> ParseRansomwareHostPolicyEvent(std::string_view document);
Result<VexaRansomwareHostSecurityPolicy> ParseRansomwareHostSecurityPolicy(std::string_view document);

// Every entry of "preFileList"."rules", "fileProtectList",
// "processProtectList" and "processBlackList" whose action is empty takes the
// header's action; nothing else is defaulted.
void ApplyFileActionDefaults(VexaFileHostSecurityPolicy& policy);

// The canonical JSON text of an object (without envelope).
std::string PolicyJson(const VexaFileHostSecurityPolicy& policy);
std::string PolicyJson(const VexaRansomwareHostSecurityPolicy& policy);
std::string PolicyJson(const PolicyObject& policy);

}  // namespace vexa
