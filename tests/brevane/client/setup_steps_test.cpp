// The client checks setup step names before it sends them: its list must be
// the runner's own.
#include "brevane/client/client.h"
#include "runner_service/protocol/protocol.h"

#include <gtest/gtest.h>

TEST(SetupSteps, TheClientKnowsTheRunnersSteps) {
  EXPECT_EQ(brevane::client::SETUP_STEPS, runner_service::protocol::SETUP_STEPS);
}
