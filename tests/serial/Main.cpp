// Every test of this program runs with COM numbers mapped through links in
// an empty folder of its own, so no COM number can reach a real device.
#include <gtest/gtest.h>

#include "velkor/testing/LinkedPorts.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velkor::testing::LinkedPorts isolated;
  return RUN_ALL_TESTS();
}
