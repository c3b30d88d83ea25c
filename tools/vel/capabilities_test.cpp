// vel capabilities run as a program: the driver's answers for an installed
// printer, one capability by name, and clear refusals.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <string>

TEST(VelCapabilities, AnswersForAnInstalledPrinterAndRefusals) {
  ASSERT_EQ(runVel("printer add Desk --port FILE:").status, 0);
  const ToolRun all = runVel("capabilities Desk");
  ASSERT_EQ(all.status, 0) << all.out;
  for (const char* line : {"papers ", "papernames ", "\"Letter 8.5 x 11 in.\"", "copies            50",
                           "enumresolutions   300 x 300 dpi", "size              220"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\n" << all.out;
  }
  const ToolRun one = runVel("capabilities Desk DC_COPIES");
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "copies            50\n");

  const ToolRun unknown = runVel("capabilities Desk colours");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.out.find("unknown capability 'colours'"), std::string::npos) << unknown.out;
  const ToolRun nobody = runVel("capabilities Nobody");
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.out.find("no printer named 'Nobody'"), std::string::npos) << nobody.out;
  EXPECT_EQ(runVel("capabilities").status, 2);
}
