// The bridge tests read what the simulation recorded (events, reports, prompts, captures),
// which it keeps in memory only on request: ask for it once for the whole executable.
#include <gtest/gtest.h>

#include "native/macsim/sim_control.h"

namespace {

class KeepSimulationHistory final : public ::testing::Environment {
 public:
  void SetUp() override { vorlane::sim::keepHistory(true); }
};

[[maybe_unused]] ::testing::Environment* const kKeepHistory =
    ::testing::AddGlobalTestEnvironment(new KeepSimulationHistory);

}  // namespace
