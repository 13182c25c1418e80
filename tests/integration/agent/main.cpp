// The integration tests' entry: enters private namespaces before GoogleTest
// (or anything else) can start a thread.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) vexa::harness::EnterPrivateNamespaces();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
