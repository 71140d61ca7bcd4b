// SPDX-License-Identifier: MIT
#include "apply/run_log.h"

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

TEST(RunLog, OneLineWithThePathEscapedTheDoneLineAndTheVersion) {
  // A raw space would split the path field and a raw newline would start a second line, hence \x20
  // and \n in the expected text.
  EXPECT_EQ(run_log_text("/data/up dates/pkg\nx", {0, OutcomeWord::installed}, "2.0-3"),
            "package /data/up\\x20dates/pkg\\nx done 0 installed version 2.0-3");
  EXPECT_EQ(run_log_text("/p", {4, OutcomeWord::signature}, ""), "package /p done 4 signature version -");
}

TEST(RunLog, InfoForSuccessErrForAFaultOfTheSystemWarningOtherwise) {
  EXPECT_EQ(run_log_priority(0), LOG_INFO);
  EXPECT_EQ(run_log_priority(5), LOG_ERR);
  EXPECT_EQ(run_log_priority(255), LOG_ERR);
  // 5 is left out because it is an error; the streamed status names the value that failed.
  for (int status : {1, 2, 3, 4, 6}) EXPECT_EQ(run_log_priority(status), LOG_WARNING) << status;
}

}  // namespace
