// Fixed paths of the agent and of the host facilities it uses, in one place.
#pragma once

namespace vexa::paths {

inline constexpr const char* kInstallRoot = "/opt/Vexa";
inline constexpr const char* kBinDir = "/opt/Vexa/bin";
inline constexpr const char* kMainProgram = "/opt/Vexa/bin/VexaMain";
inline constexpr const char* kConfDir = "/opt/Vexa/conf";
inline constexpr const char* kLogDir = "/opt/Vexa/log";
inline constexpr const char* kComplianceDir = "/opt/Vexa/compliance";
inline constexpr const char* kPolicyCacheDir = "/opt/Vexa/policy/.cache";

inline constexpr const char* kDefaultConfigFile = "/opt/Vexa/conf/Vexa.yaml";
inline constexpr const char* kRunLog = "/opt/Vexa/log/run.log";
inline constexpr const char* kAccessControlLog = "/opt/Vexa/log/access_control.log";
inline constexpr const char* kRansomLog = "/opt/Vexa/log/ransom_detection.log";
inline constexpr const char* kPortFile = "/opt/Vexa/Vexa.pid";
// Held by the running agent, so that a second one refuses to start.
inline constexpr const char* kInstanceLock = "/opt/Vexa/Vexa.lock";
// The local management socket (root only) and its directory.
inline constexpr const char* kRunDir = "/run/vexa";
inline constexpr const char* kControlSocket = "/run/vexa/vexa.sock";
inline constexpr const char* kBaitPathsFile = "/opt/Vexa/conf/.baitPaths";
// Home directories get decoys; the first decoy directory lives beside them.
inline constexpr const char* kHomeRoot = "/home";
inline constexpr const char* kDecoyHomeDir = "/home/.vexa";
inline constexpr const char* kDmidecode = "/usr/sbin/dmidecode";
inline constexpr const char* kBaselineCatalogue = "/opt/Vexa/policy/baseline.yaml";

// Baseline jobs, relative to the working directory (the executable's directory).
inline constexpr const char* kBaselineTemplateDir = "../compliance/template/";
inline constexpr const char* kBaselineItemsDir = "../compliance/items/";
inline constexpr const char* kBaselineReportDir = "../compliance/log/";
inline constexpr const char* kBaselineRollbackDir = "../compliance/rollback/";
// The catalogue as the report heads name it.
inline constexpr const char* kBaselineCatalogueRelative = "../policy/baseline.yaml";

inline constexpr const char* kIdsEngine = "/opt/Vexa/bin/falco";
// Relative to the working directory, which is the executable's directory.
inline constexpr const char* kIdsConfig = "../conf/intrusion_detection.conf";
inline constexpr const char* kIdsOutput = "../log/intrusion_detection_run.log";
inline constexpr const char* kSelfExe = "/proc/self/exe";

inline constexpr const char* kProbeDataFile = "/tmp/quarnProbeData.cfg";
inline constexpr const char* kCpuCgroupDir = "/sys/fs/cgroup/cpu/climits";
inline constexpr const char* kSecurityFs = "/sys/kernel/security";
inline constexpr const char* kLsmList = "/sys/kernel/security/lsm";
inline constexpr const char* kBpfPinRoot = "/sys/fs/bpf";

}  // namespace vexa::paths
