/*
 * The ThreadSanitizer build's suppression file must leave races in our own
 * code visible.  Its lines were narrowed to libzmq's internals; a broader
 * line (a czmq module or function pattern, for example) would hide every
 * race in code that czmq's actor threads run, and every test would still
 * pass.  This test runs tsan_race_probe, which plants a race between the
 * main thread and a czmq actor's handler, with the suppression file the test
 * command uses and its options, and expects the report.
 *
 * Built and registered in the ThreadSanitizer configuration only.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

using testsupport::ProcessResult;

namespace {

/* The sanitizer's exit code when it reports (its default "exitcode"). */
const int kReportExitCode = 66;

ProcessResult runProbe()
{
    const std::string options = std::string("halt_on_error=1:second_deadlock_stack=1:suppressions=") +
                                FLINTOR_TSAN_SUPPRESSIONS;
    return testsupport::RunProcess(FLINTOR_TSAN_RACE_PROBE, {}, {{"TSAN_OPTIONS", options}}, 60000);
}

}  // namespace

TEST(TsanSuppressions, ARaceBetweenMainAndACzmqActorHandlerIsReported)
{
    ASSERT_TRUE(testsupport::FileExists(FLINTOR_TSAN_SUPPRESSIONS)) << FLINTOR_TSAN_SUPPRESSIONS;
    /* A few runs: the race is reported every time, not by luck of timing. */
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        ProcessResult r = runProbe();
        ASSERT_FALSE(r.timedOut);
        const std::string& report = r.err;
        ASSERT_NE(report.find("WARNING: ThreadSanitizer: data race"), std::string::npos)
            << "the planted race was not reported with the suppressions of "
            << FLINTOR_TSAN_SUPPRESSIONS << "\n" << r.out << report;
        /* The race is the planted one: our write on the main thread against
         * our write in the handler, on the thread czmq made for the actor. */
        EXPECT_NE(report.find("flintorProbeMainWrite"), std::string::npos) << report;
        EXPECT_NE(report.find("flintorProbeActorWrite"), std::string::npos) << report;
        EXPECT_NE(report.find("flintorProbeActor "), std::string::npos) << report;
        EXPECT_NE(report.find("zactor_new"), std::string::npos) << report;
        EXPECT_EQ(r.exitCode, kReportExitCode) << r.out << report;
        EXPECT_EQ(r.out.find("ran to its end"), std::string::npos) << r.out;
    }
}
