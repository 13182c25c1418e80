// The management service's guard in front of a real gRPC server.
#include "policy/policy_guard.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>

#include "log/runlog.h"
#include "support/scratch.h"

namespace vexa {
namespace {

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A user who is refused in a loop must not be able to fill the run log:
// every call is refused, but only a few a minute are written.
TEST(PolicyGuard, RefusalsInALoopAreRefusedButNotAllLogged) {
  testing::TempDir dir;
  ASSERT_TRUE(runlog::Setup({.threshold = runlog::Level::Debug, .file = (dir / "run.log").string(), .to_stdout = false}));
  policy::PolicyService::Service inner;  // answers UNIMPLEMENTED: nothing gets past the guard here
  GuardedPolicyService guard(inner, [](std::string_view, std::string& who) -> Result<void> {
    who = "127.0.0.1 port 4000 (user 1000)";
    return Fail("Only root may change policies or run baseline jobs from this host.");
  });
  const std::string socket = (dir / "guard.sock").string();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&guard);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  auto stub = policy::PolicyService::NewStub(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    grpc::ClientContext context;
    policy::policy request;
    request.set_payload(R"({"type":"DELETED","object":{"name":"p","module":"access_control"}})");
    policy::response response;
    const grpc::Status status = stub->hostPolicy(&context, request, &response);
    ASSERT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << i;
  }
  server->Shutdown();

  const std::string log = testing::ReadFile(dir / "run.log");
  EXPECT_EQ(CountOf(log, "\tWARN\tRefused hostPolicy from 127.0.0.1 port 4000 (user 1000): Only root may"),
            GuardedPolicyService::kRefusalsLoggedPerMinute)
      << log;
}

}  // namespace
}  // namespace vexa
