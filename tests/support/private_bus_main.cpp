// The entry of tests whose whole process shares one virtual bus of its own, set before the
// first driver call and removed afterwards.
#include <gtest/gtest.h>

#include "support/private_bus.h"

int main(int argc, char** argv) {
  qel::support::PrivateBus bus;
  if (!bus.ok()) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
