/*
 * Answers the policy service's gRPC calls: it decodes JSON payloads, hands host policies to a
 * callback from the options, lists the current policies and runs baseline jobs. The three baseline
 * calls differ only in a small Handler table entry and share HandleBaseline. The methods here
 * return gRPC OK even when a request is rejected, so the outcome of a submission or job is in the
 * response's status field. Text that came from a client goes through LogSafe before it is logged
 * or printed.
 */
#include "policy/policy_service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/common.h"
#include "common/io.h"
#include "log/console.h"
#include "log/runlog.h"

namespace vexa {
namespace {

// Writes one line to standard output.
void PrintToStdout(std::string_view text) { (void)console::Out(fmt::format("{}\n", text)); }

// Folds only the ASCII letters: 'N' (78) becomes 78 - 65 + 97 = 110, 'n'. Other bytes must match
// exactly, so '[' and '{' stay different and the locale plays no part.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for a field name: an exact key first, else the last key that
// differs only in letter case.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view field) {
  if (auto it = object.find(field); it != object.end()) return &*it;
  const nlohmann::json* found = nullptr;
  // nlohmann::json keeps object keys sorted, so the last match is the last in byte order, not in
  // the document: for "Config", a document with both "config" and "CONFIG" yields "config",
  // wherever each stands.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualIgnoringCase(it.key(), field)) found = &it.value();
  }
  return found;
}

// Used only in error texts. Integers and fractions share one word, so 1.5 given for an integer
// field is reported as a JSON number.
std::string_view TypeWord(const nlohmann::json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

// Falls back to the path as given when no absolute form can be made, so the client still gets the
// job's own text.
std::string ReportPathShown(const std::string& report_path) {
  auto abs = compliance::AbsolutePath(report_path);
  return abs ? *abs : report_path;
}

using Job = compliance::BaselineJob (*)(std::string_view, std::string_view, const compliance::BaselineOptions&);

// What distinguishes one baseline call from another. The members are plain pointers, flags and a
// view, which lets each call keep its entry as a static constexpr constant; the mode is handed to
// the job as its second argument.
struct Handler {
  const char* begin;       // first debug message
  bool decode_to_run_log;  // a decoding failure goes to the run log, else to standard output
  bool log_result_path;    // "resultPath" debug message at the end
  Job job;
  std::string_view mode;
};

// A decoding failure is reported but does not end the call: what matters afterwards is whether
// param.ConfigFile was filled. {"Config":"a.yaml","Level":"2"} fails on Level, yet the job still
// runs with a.yaml.
void HandleBaseline(const Handler& handler, const compliance::BaselineOptions& options, const policy::policy& request,
                    policy::baselineResponse& response) {
  runlog::Debug(handler.begin);
  BaselineParam param;
  if (auto decoded = DecodeBaselineParam(request.payload(), param); !decoded) {
    // The decoder's text quotes the client's bytes.
    const std::string error = LogSafe(decoded.error().message);
    if (handler.decode_to_run_log) {
      runlog::Warnf("Unmarshal failed with error:{}", error);
    } else {
      PrintToStdout(fmt::format("Unmarshal failed with error:{}", error));
    }
  }
  std::string report_path;
  // Starts true, so a request that names no config file, and therefore runs no job, takes the
  // status 1 branch. Once a job has run, only its report path decides: a job that failed but left
  // a report still gets status 1.
  bool reported = true;
  if (!param.ConfigFile.empty()) {
    compliance::BaselineJob job = handler.job(param.ConfigFile, handler.mode, options);
    if (!job.status) PrintToStdout(fmt::format("script execute error:{}", LogSafe(job.status.error().message)));
    report_path = std::move(job.report_path);
    reported = !report_path.empty();
  }
  if (reported) {
    response.set_status(1);
    response.set_filepath(ReportPathShown(report_path));
  } else {
    // No report was written (and no script ran): no path to a file that is not there.
    response.set_status(0);
  }
  if (handler.log_result_path) runlog::Debugf("resultPath:{}", LogSafe(report_path));
}

}  // namespace

// Walks event, "object", "metadata", "name". A level that is missing or null gives an empty name,
// while one of the wrong type is an error; the caller logs these two cases differently.
// {"object":{"metadata":{}}} gives "", and {"object":5} fails.
Result<std::string> DecodeContainerPolicyName(std::string_view document) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(document);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(e.what());
  }
  // Success with a null pointer means the level is absent, so after each call the error is tested
  // first and the pointer second. The pointers lead into root, which is why the name is returned
  // as a copy.
  auto objectOf = [](const nlohmann::json* value, std::string_view what) -> Result<const nlohmann::json*> {
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) return Fail(fmt::format("cannot decode a JSON {} as the object {}", TypeWord(*value), what));
    return value;
  };
  auto top = objectOf(&root, "event");
  if (!top) return std::unexpected(top.error());
  if (*top == nullptr) return std::string();
  auto object = objectOf(Member(**top, "object"), "\"object\"");
  if (!object) return std::unexpected(object.error());
  if (*object == nullptr) return std::string();
  auto metadata = objectOf(Member(**object, "metadata"), "\"metadata\"");
  if (!metadata) return std::unexpected(metadata.error());
  if (*metadata == nullptr) return std::string();
  const nlohmann::json* name = Member(**metadata, "name");
  if (name == nullptr || name->is_null()) return std::string();
  if (!name->is_string()) return Fail(fmt::format("cannot decode a JSON {} as the text \"name\"", TypeWord(*name)));
  return name->get<std::string>();
}

Result<void> DecodeBaselineParam(std::string_view document, BaselineParam& param) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors and numbers out of every range alike.
    return Fail(e.what());
  }
  // A document that is just null counts as success and leaves param as the caller made it.
  if (root.is_null()) return {};
  if (!root.is_object()) return Fail(fmt::format("cannot decode a JSON {} as the baseline parameters", TypeWord(root)));

  // The first error is remembered instead of returned, so Level is still read when Config has the
  // wrong type and param keeps whatever could be decoded. If both are wrong, the error about
  // Config is the one returned.
  std::optional<std::string> error;
  if (const nlohmann::json* config = Member(root, "Config"); config && !config->is_null()) {
    if (config->is_string()) {
      param.ConfigFile = config->get<std::string>();
    } else {
      error = fmt::format("cannot decode a JSON {} as the text \"Config\"", TypeWord(*config));
    }
  }
  if (const nlohmann::json* level = Member(root, "Level"); level && !level->is_null()) {
    // Also true for the unsigned type that the parser gives to non-negative integers, hence the
    // two reads below. 2 is accepted; 2.0 is parsed as a floating-point number and ends in the
    // error.
    if (level->is_number_integer()) {
      param.ScanLevel = level->is_number_unsigned() ? static_cast<long long>(level->get<unsigned long long>())
                                                    : level->get<long long>();
    } else if (!error) {
      error = fmt::format("cannot decode a JSON {} as the integer \"Level\"", TypeWord(*level));
    }
  }
  if (error) return Fail(std::move(*error));
  return {};
}

ServiceServer::ServiceServer(PolicyServiceOptions options) : options_(std::move(options)) {}

grpc::Status ServiceServer::hostPolicy(grpc::ServerContext*, const policy::policy* request,
                                       policy::response* response) {
  // Set first so that each early return below means "not taken" unless it says otherwise: 0 for an
  // undecodable, nameless or refused policy, 2 for a module switched off in the options, 1 for an
  // accepted one.
  response->set_status(0);
  auto event = ParseSecurityPolicyEvent(request->payload());
  if (!event) {
    runlog::Warn("Invalid Host Policy Event");
    runlog::Debugf("Invalid Host Policy Event: {}", LogSafe(event.error().message));
    return grpc::Status::OK;
  }
  const VexaSecurityPolicyBase& header = event->Object;
  if (header.Name.empty()) {
    runlog::Warn("Empty Host Policy Event");
    return grpc::Status::OK;
  }
  // Tested before the callback, so a policy for a switched-off module never reaches
  // UpdateHostPolicy.
  if ((header.Module == kRansomwareModuleName && !options_.EnableRansomWareProtect) ||
      (header.Module == kFileProtectModuleName && !options_.EnableFileProtect)) {
    response->set_status(2);
    return grpc::Status::OK;
  }
  // Without a callback the policy is answered with status 1 and nothing is applied. With one, only
  // kRejected keeps the status at 0; any other outcome counts as accepted.
  if (options_.UpdateHostPolicy) {
    PolicyEventResult result = options_.UpdateHostPolicy(request->payload(), *event);
    if (result.outcome == PolicyEventResult::Outcome::kRejected) {
      runlog::Warnf("Host policy {} of module {} refused: {}", LogSafe(header.Name), LogSafe(header.Module),
                    LogSafe(result.reason, 1024));
      return grpc::Status::OK;
    }
  }
  response->set_status(1);
  return grpc::Status::OK;
}

grpc::Status ServiceServer::containerPolicy(grpc::ServerContext*, const policy::policy* request,
                                            policy::response* response) {
  // Remains 0 on every path of this method, including for a well-formed policy; the paths differ
  // only in the warning they log.
  response->set_status(0);
  auto name = DecodeContainerPolicyName(request->payload());
  if (!name) {
    runlog::Warn("Invalid Container Policy Event");
    return grpc::Status::OK;
  }
  if (name->empty()) {
    runlog::Warn("Empty Container Policy Event");
    return grpc::Status::OK;
  }
  // This agent protects its host only: nothing would apply the policy, so
  // it is not reported as taken.
  runlog::Warnf("Container policy {} ignored: container policies are not supported on this host", LogSafe(*name));
  return grpc::Status::OK;
}

grpc::Status ServiceServer::getHostPolicy(grpc::ServerContext*, const policy::policyRequest*,
                                          policy::policyResponse* response) {
  // With no callback the client gets an empty list and no error.
  if (!options_.GetHostPolicyMap) return grpc::Status::OK;
  const HostPolicyMap policies = options_.GetHostPolicyMap();
  for (const auto& [module, list] : policies) {
    // Adds one reply entry per policy object, with the object's whole JSON text in the name field.
    // The entries are flat: the map's key is not sent separately.
    for (const auto& object : list) response->add_repolicy()->set_name(TrimString(PolicyJson(object)));
  }
  return grpc::Status::OK;
}

grpc::Status ServiceServer::baselineScan(grpc::ServerContext*, const policy::policy* request,
                                         policy::baselineResponse* response) {
  // The scan is the one call that sends decoding failures to the run log and logs its report path
  // at the end.
  static constexpr Handler handler{"begin to baselineScan", true, true, &compliance::ExecuteScanFromTemplate,
                                   compliance::kModeScan};
  HandleBaseline(handler, options_.baseline, *request, *response);
  return grpc::Status::OK;
}

grpc::Status ServiceServer::baselineRepair(grpc::ServerContext*, const policy::policy* request,
                                           policy::baselineResponse* response) {
  // Both flags are off, as for the rollback below: decoding failures go to standard output and the
  // result path is not logged.
  static constexpr Handler handler{"begin to BaselineRepair", false, false, &compliance::ExecuteRepairFromTemplate,
                                   compliance::kModeRepair};
  HandleBaseline(handler, options_.baseline, *request, *response);
  return grpc::Status::OK;
}

grpc::Status ServiceServer::baselineBack(grpc::ServerContext*, const policy::policy* request,
                                         policy::baselineResponse* response) {
  static constexpr Handler handler{"begin to BaselineBack", false, false, &compliance::ExecuteRollbackFromTemplate,
                                   compliance::kModeRollback};
  HandleBaseline(handler, options_.baseline, *request, *response);
  return grpc::Status::OK;
}

std::unique_ptr<ServiceServer> NewPolicyServiceServer(PolicyServiceOptions options) {
  return std::make_unique<ServiceServer>(std::move(options));
}

}  // namespace vexa
