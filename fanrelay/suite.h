// The supervision suites (suite.cpp): everything that differs between them.
#pragma once

#include <cstddef>

// How a stop command ended: it failed (the supervisor is ended directly), did not reach the
// supervisor (it is asked again), or reached it (it is only waited for).
enum class stop_outcome { failed, unreached, reached };

// The fixed lines that name the suite's supervisor or stop command.
enum class suite_text_id {
  fork_supervisor,     // "fork() failed while trying to run supervise"
  exec_supervisor,     // "Could not exec supervise"
  fork_stop,           // "fork failed while trying to run svc"
  exec_stop,           // "exec of svc failed"
  wait_stop,           // "Could not wait for svc to exit"
  stop_crashed,        // "svc crashed"
  stop_failed,         // "svc failed"
  stop_stuck,          // "svc did not finish, ending reader " (takes the name)
  wait_supervisor,     // "Could not wait for supervise to exit"
  supervisor_crashed,  // "supervise crashed"
  supervisor_failed,   // "supervise failed"
  supervisor_stuck,    // "supervise did not stop, ending reader " (takes the name)
};

bool choose_suite(const char *value);
bool suite_builtin();
bool suite_runs_finish();
const char *suite_text(suite_text_id id);
void exec_supervisor(const char *name);
void exec_stop_command(const char *name);
stop_outcome judge_stop(int status, const char *captured, size_t length);
bool suite_ignores(const char *name);
const char *suite_listener();
