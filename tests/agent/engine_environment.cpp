// Every test of this executable runs with the update engine's libraries set up, as the
// service and the update commands set them up at start, and with their allocations subject
// to failing_new.h's failures.
#include <gtest/gtest.h>

#include "agent/library_allocations.h"
#include "selfupdate/libraries.h"

namespace vorlane::agent::testing {
namespace {

class EngineLibraries final : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(routeLibraryAllocations()) << "libcrypto was used before the tests began";
    auto ready = selfupdate::SetUpLibraries();
    ASSERT_TRUE(ready) << ready.error().message;
  }
};

[[maybe_unused]] ::testing::Environment* const kEngineLibraries =
    ::testing::AddGlobalTestEnvironment(new EngineLibraries);

}  // namespace
}  // namespace vorlane::agent::testing
