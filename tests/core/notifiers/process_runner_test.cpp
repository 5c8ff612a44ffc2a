/*
 * Runs real child processes through the POSIX runner and checks what it reports: output, exit
 * code, failed starts and time-outs. The time-out tests rely on short real delays and look at what
 * the children leave behind. The lookup of programs on the path is tested at the end.
 */
#include "core/notifiers/process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace brevant::notifiers {
namespace {

using namespace std::chrono_literals;

TEST(PosixProcessRunner, CapturesOutputAndExitCode) {
  PosixProcessRunner runner;
  ProcessOutcome out = runner.run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 60s);
  EXPECT_TRUE(out.started);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_NE(out.output.find("out"), std::string::npos);
  EXPECT_NE(out.output.find("err"), std::string::npos);
}

TEST(PosixProcessRunner, ArgumentsReachTheChildLiterally) {
  test::TempDir dir;
  auto marker = dir / "touched";
  PosixProcessRunner runner;
  // printf gets the text as one argument: nothing in it is run.
  std::string text = "$(touch " + marker.string() + "); `id` '\"; --x";
  ProcessOutcome out = runner.run({"printf", "%s", text}, 60s);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, text);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PosixProcessRunner, MissingProgramIsNotStarted) {
  PosixProcessRunner runner;
  ProcessOutcome out = runner.run({"brevant-no-such-program-xyz"}, 5s);
  EXPECT_FALSE(out.started);
  // An empty argv has no program to run and must be reported as not started.
  EXPECT_FALSE(runner.run({}, 5s).started);
}

TEST(PosixProcessRunner, TimeOutKillsTheChildAndWhatItStarted) {
  test::TempDir dir;
  auto marker = dir / "survived";
  PosixProcessRunner runner;
  // The grandchild would write the marker after 3 s unless the group is killed.
  std::string script = "(sleep 3; touch '" + marker.string() + "') & sleep 60";
  ProcessOutcome out = runner.run({"sh", "-c", script}, 300ms);
  EXPECT_TRUE(out.started);
  EXPECT_TRUE(out.timed_out);
  // The grandchild would write 3 s after its start. The run ends after about 300 ms, so waiting 4
  // s more goes past that moment.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PosixProcessRunner, ChildThatClosesOutputButLingersStillTimesOut) {
  PosixProcessRunner runner;
  // The closed streams give the reader an early end of output. The runner must still apply the
  // deadline to the process itself, or it would wait the full 60 s.
  ProcessOutcome out = runner.run({"sh", "-c", "exec >/dev/null 2>&1; sleep 60"}, 300ms);
  EXPECT_TRUE(out.timed_out);
}

TEST(FindOnPath, ResolvesNamesAndPaths) {
  EXPECT_TRUE(find_on_path("sh").has_value());
  EXPECT_FALSE(find_on_path("brevant-no-such-program-xyz").has_value());
  EXPECT_FALSE(find_on_path("").has_value());
  // A name that already contains a path comes back unchanged.
  EXPECT_EQ(find_on_path("/bin/sh"), std::optional<std::string>("/bin/sh"));
}

}  // namespace
}  // namespace brevant::notifiers
