// A small client of the agent's gRPC API for the test machines:
//   vexa-rpc [-a ADDRESS] health              prints the health check's answer
//   vexa-rpc [-a ADDRESS] policy FILE|-        sends the document, prints the status
//   vexa-rpc [-a ADDRESS] list                 prints each stored policy's text, one a line
//   vexa-rpc [-a ADDRESS] repeat N FILE...     sends the documents in turn, N rounds, prints the
//                                              statuses seen
// ADDRESS defaults to the agent's local socket, unix:/run/vexa/vexa.sock.
// Exit status 0 when the calls were answered, 3 when the agent could not be reached, 2 for a usage error.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "morvane.grpc.pb.h"
#include "policy.grpc.pb.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: vexa-rpc [-a ADDRESS] health|list|policy FILE|repeat N FILE...\n");
  return 2;
}

bool ReadDocument(const std::string& path, std::string& out) {
  if (path == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

void Deadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
}

int Unreachable(const grpc::Status& status) {
  std::fprintf(stderr, "vexa-rpc: %s\n", status.error_message().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "unix:/run/vexa/vexa.sock";
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "-a") {
    address = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  const std::string command = argv[i++];
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());

  if (command == "health") {
    auto stub = feeder::LogService::NewStub(channel);
    feeder::NonceMessage request;
    request.set_nonce(7);
    feeder::ReplyMessage reply;
    grpc::ClientContext context;
    Deadline(context);
    auto status = stub->HealthCheck(&context, request, &reply);
    if (!status.ok()) return Unreachable(status);
    std::printf("%d\n", reply.retval());
    return 0;
  }
  auto stub = policy::PolicyService::NewStub(channel);
  if (command == "list") {
    policy::policyRequest request;
    policy::policyResponse response;
    grpc::ClientContext context;
    Deadline(context);
    auto status = stub->getHostPolicy(&context, request, &response);
    if (!status.ok()) return Unreachable(status);
    for (const auto& p : response.repolicy()) std::printf("%s\n", p.name().c_str());
    return 0;
  }
  if (command == "policy" || command == "repeat") {
    long times = 1;
    if (command == "repeat") {
      if (i >= argc) return Usage();
      times = std::strtol(argv[i++], nullptr, 10);
    }
    if (i >= argc || (command == "policy" && i + 1 != argc)) return Usage();
    std::vector<policy::policy> requests;
    for (; i < argc; ++i) {
      std::string document;
      if (!ReadDocument(argv[i], document)) {
        std::fprintf(stderr, "vexa-rpc: cannot read %s\n", argv[i]);
        return 2;
      }
      requests.emplace_back().set_payload(document);
    }
    std::map<int, long> seen;
    for (long n = 0; n < times; ++n) {
      for (const auto& request : requests) {
        policy::response response;
        grpc::ClientContext context;
        Deadline(context);
        auto status = stub->hostPolicy(&context, request, &response);
        if (!status.ok()) return Unreachable(status);
        ++seen[response.status()];
      }
    }
    if (command == "policy") {
      std::printf("%d\n", seen.begin()->first);
    } else {
      for (const auto& [s, n] : seen) std::printf("status %d x%ld\n", s, n);
    }
    return 0;
  }
  return Usage();
}
