// The window's tests start the application as the program does, and check that Wine gives the
// ANSI code page and the DPI the test is run for.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/private_state_folder.h"
#include "ui/application.h"
#include "ui/controls.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The runs the tests make keep their journal in a scratch folder, not the user's.
  testing::AddGlobalTestEnvironment(new scriptfix::testing::PrivateStateEnvironment);
  scriptfix::ui::Application->Initialize();
  return RUN_ALL_TESTS();
}

TEST(Environment, AnsiCodePageIsTheOneAskedFor) {
  const char* expected = std::getenv("SCRIPTFIX_EXPECT_ACP");
  if (!expected) GTEST_SKIP() << "SCRIPTFIX_EXPECT_ACP not set";
  EXPECT_EQ(GetACP(), static_cast<UINT>(std::atoi(expected)));
}

TEST(Environment, SystemDpiIsTheOneAskedFor) {
  const char* expected = std::getenv("SCRIPTFIX_DPI");
  EXPECT_EQ(scriptfix::ui::SystemDpi(), expected ? std::atoi(expected) : 96);
}
