// Each suite's reading of its stop command, its texts and names.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/suite.h"

namespace {

// Turns an outcome into a word, so that a failed check prints "unreached" rather than a bare enum
// value. Each outcome has a single return statement, so two equal outcomes yield the very same
// pointer, which the comparison in JudgesTheStopCommand depends on.
const char *outcome_name(stop_outcome outcome) {
  switch (outcome) {
    case stop_outcome::failed:
      return "failed";
    case stop_outcome::unreached:
      return "unreached";
    case stop_outcome::reached:
      return "reached";
  }
  // Reached only by a value outside the three enumerators. Two such values would compare equal to
  // each other, but to none of the named outcomes.
  return "?";
}

// One case for judge_stop. Rows do not depend on their order, since the suite is chosen anew for
// each.
struct stop_row {
  const char *suite;
  int status;             // a wait status
  // Null and "" are different cases: with exit code 0, daemontools expects unreached for null but
  // reached for "", while s6 expects reached for both.
  const char *captured;   // what the command wrote; null: not watched
  stop_outcome expected;
};

// Builds the status that wait gives on Linux for a normal exit: the code in the second byte and
// zero in the low one. EXITED(111) is 111 * 256 = 28416, the number a failure message shows. The
// code must lie in 0 to 255.
constexpr int EXITED(int code) { return code << 8; }
// A death by signal is the signal's number alone in the low seven bits, here 9, with no core-dump
// bit.
constexpr int KILLED = SIGKILL;
// A low byte of 0x7f marks a stopped child, with the signal in the byte above. Such a child has
// neither exited nor been killed, and every suite must still judge it failed.
constexpr int STOPPED = (SIGSTOP << 8) | 0x7f;

// The texts and statuses are those of Debian's daemontools 0.76, s6 2.11 and runit 2.1.2,
// seen with fanrelay's own start of each supervisor: a supervisor that has only just
// started, one that has gone, a directory that has gone. "fanrelay: Error: ..." is what the
// child writes when the exec of the command failed.
const stop_row STOP_ROWS[] = {
    {"", EXITED(0), "", stop_outcome::reached},
    {"daemontools", EXITED(0), "", stop_outcome::reached},
    {"daemontools", EXITED(0), "svc: warning: unable to control ./a: file does not exist\n",
     stop_outcome::unreached},
    {"daemontools", EXITED(0), "svc: warning: unable to control ./a: supervise not running\n",
     stop_outcome::unreached},
    {"daemontools", EXITED(0), "svc: warning: unable to chdir to ./a: file does not exist\n",
     stop_outcome::unreached},
    {"daemontools", EXITED(0), nullptr, stop_outcome::unreached},
    {"daemontools", EXITED(1), "fanrelay: Error: exec of svc failed\n", stop_outcome::failed},
    {"daemontools", EXITED(100), "", stop_outcome::failed},
    {"daemontools", KILLED, "", stop_outcome::failed},
    {"daemontools", STOPPED, "", stop_outcome::failed},

    {"s6", EXITED(0), "", stop_outcome::reached},
    {"s6", EXITED(0), nullptr, stop_outcome::reached},
    {"s6", EXITED(100), "s6-svc: fatal: : unable to control a: supervisor not listening\n",
     stop_outcome::unreached},
    {"s6", EXITED(100), nullptr, stop_outcome::unreached},
    {"s6", EXITED(111), "s6-svc: fatal: unable to control a: No such file or directory\n",
     stop_outcome::failed},
    {"s6", EXITED(1), "fanrelay: Error: exec of s6-svc failed\n", stop_outcome::failed},
    {"s6", KILLED, "", stop_outcome::failed},
    {"s6", STOPPED, "", stop_outcome::failed},

    {"runit", EXITED(0), "", stop_outcome::reached},
    // A runsv that has not opened supervise/ok yet, on a directory supervised before.
    {"runit", EXITED(0), "ok: ./a: runsv not running\n", stop_outcome::unreached},
    {"runit", EXITED(0), nullptr, stop_outcome::unreached},
    {"runit", EXITED(1), "warning: ./a: unable to open supervise/ok: file does not exist\n",
     stop_outcome::unreached},
    {"runit", EXITED(1), nullptr, stop_outcome::unreached},
    {"runit", EXITED(1),
     "fail: ./a: unable to change to service directory: file does not exist\n",
     stop_outcome::failed},
    {"runit", EXITED(1), "fanrelay: Error: exec of sv failed\n", stop_outcome::failed},
    {"runit", EXITED(1), "warn", stop_outcome::failed},
    {"runit", EXITED(111), "", stop_outcome::failed},
    {"runit", KILLED, "", stop_outcome::failed},
    {"runit", STOPPED, "", stop_outcome::failed},
};

// Runs every row through judge_stop under the row's suite. choose_suite sets state that the other
// suite functions read, so it has to come first.
TEST(Suite, JudgesTheStopCommand) {
  for (const stop_row &row : STOP_ROWS) {
    // Ends the test on a refusal, because judge_stop would otherwise answer for the suite of the
    // row before.
    ASSERT_TRUE(choose_suite(row.suite)) << row.suite;
    // strlen may not be given null. Null and "" both get length 0, so only the pointer tells
    // judge_stop which of them it has.
    size_t length = row.captured == nullptr ? 0 : strlen(row.captured);
    // EXPECT_EQ compares these strings by address, not by content; that holds here because both
    // sides come from outcome_name.
    EXPECT_EQ(outcome_name(judge_stop(row.status, row.captured, length)),
              outcome_name(row.expected))
        << row.suite << " status " << row.status << " "
        << (row.captured == nullptr ? "(not watched)" : row.captured);
  }
}

// The stop_failed text serves as the mark of the suite in force, since it differs between the
// suites checked here.
TEST(Suite, ChoosesByName) {
  // Unset, empty or "daemontools": the default, whatever was chosen before.
  const char *defaults[] = {nullptr, "", "daemontools"};
  for (const char *value : defaults) {
    // Starting from runit, whose text is not "svc failed", shows that the value really switched
    // the suite back to the default.
    ASSERT_TRUE(choose_suite("runit"));
    EXPECT_TRUE(choose_suite(value)) << (value == nullptr ? "(unset)" : value);
    EXPECT_STREQ(suite_text(suite_text_id::stop_failed), "svc failed");
  }
  // Near misses: wrong case, a trailing space, a mere prefix of "daemontools", a list. Only a
  // whole, exact name may match.
  for (const char *bad : {"S6", "runit ", "daemon", "s6,runit", "none", "Builtin", "built-in"}) {
    // Chosen again for each value, so that one wrongly accepted does not upset the next. s6 is not
    // the default, so a fall back to daemontools would show too.
    EXPECT_TRUE(choose_suite("s6"));
    EXPECT_FALSE(choose_suite(bad)) << bad;
    // A refused value leaves the suite as it was.
    EXPECT_STREQ(suite_text(suite_text_id::stop_failed), "s6-svc failed") << bad;
  }
}

// Samples the texts of all four suites. The comparison is exact, so the space that ends the
// "ending reader " texts counts: the reader's name is put right after it.
TEST(Suite, NamesItsOwnCommands) {
  struct {
    const char *suite;
    suite_text_id id;
    const char *text;
  } rows[] = {
      {"daemontools", suite_text_id::fork_supervisor,
       "fork() failed while trying to run supervise"},
      {"daemontools", suite_text_id::exec_stop, "exec of svc failed"},
      {"daemontools", suite_text_id::supervisor_stuck, "supervise did not stop, ending reader "},
      {"s6", suite_text_id::exec_supervisor, "Could not exec s6-supervise"},
      {"s6", suite_text_id::wait_stop, "Could not wait for s6-svc to exit"},
      {"s6", suite_text_id::supervisor_stuck, "s6-supervise did not stop, ending reader "},
      {"runit", suite_text_id::fork_stop, "fork failed while trying to run sv"},
      {"runit", suite_text_id::stop_crashed, "sv crashed"},
      {"daemontools", suite_text_id::stop_stuck, "svc did not finish, ending reader "},
      {"s6", suite_text_id::stop_stuck, "s6-svc did not finish, ending reader "},
      {"runit", suite_text_id::stop_stuck, "sv did not finish, ending reader "},
      {"runit", suite_text_id::supervisor_crashed, "runsv crashed"},
      {"runit", suite_text_id::wait_supervisor, "Could not wait for runsv to exit"},
      {"builtin", suite_text_id::fork_supervisor, "fork() failed while trying to run fanrelay-sv"},
      {"builtin", suite_text_id::stop_failed, "TERM to fanrelay-sv failed"},
      {"builtin", suite_text_id::supervisor_crashed, "fanrelay-sv crashed"},
      {"builtin", suite_text_id::supervisor_failed, "fanrelay-sv failed"},
      {"builtin", suite_text_id::wait_supervisor, "Could not wait for fanrelay-sv to exit"},
      {"builtin", suite_text_id::supervisor_stuck, "fanrelay-sv did not stop, ending reader "},
  };
  for (const auto &row : rows) {
    ASSERT_TRUE(choose_suite(row.suite));
    EXPECT_STREQ(suite_text(row.id), row.text) << row.suite;
  }
}

// The built-in supervisor runs no command: its place in the table is the suites'.
TEST(Suite, BuiltinIsChosenByName) {
  ASSERT_TRUE(choose_suite("builtin"));
  EXPECT_TRUE(suite_builtin());
  EXPECT_STREQ(suite_listener(), "supervise/ok");
  // Going back to a suite with commands must clear what choosing "builtin" set.
  ASSERT_TRUE(choose_suite("s6"));
  EXPECT_FALSE(suite_builtin());
}

// Names must match whole and in the same case: "events", "Event" and "supervise2" are not ignored.
// "event" is ignored under s6 alone, so a change for one suite must not leak into the others.
TEST(Suite, IgnoresWhatItsSupervisorMakes) {
  struct {
    const char *suite;
    const char *name;
    bool ignored;
  } rows[] = {
      {"daemontools", "supervise", true}, {"daemontools", "event", false},
      {"s6", "supervise", true},          {"s6", "event", true},
      {"s6", "events", false},            {"s6", "Event", false},
      {"runit", "supervise", true},       {"runit", "event", false},
      {"runit", "log", false},            {"s6", "supervise2", false},
      {"builtin", "supervise", true},     {"builtin", "event", false},
      {"builtin", "log", false},
  };
  for (const auto &row : rows) {
    ASSERT_TRUE(choose_suite(row.suite));
    // A wrong answer does not end the loop, so a single run reports every name that fails.
    EXPECT_EQ(suite_ignores(row.name), row.ignored) << row.suite << " " << row.name;
  }
}

}  // namespace
