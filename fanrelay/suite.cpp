// The supervision suites that can run fanrelay's loggers: daemontools (supervise, svc), s6
// (s6-supervise, s6-svc) and runit (runsv, sv), or fanrelay's own built-in supervisor
// (builtin.cpp), chosen once at start from FANRELAY_SUPERVISOR. Everything that differs
// between them is here: the command lines, the texts that name the commands, how a stop
// command tells whether it reached its supervisor, the names a supervisor makes in the
// directory it runs, and the FIFO it listens on.
#include <climits>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/suite.h"

namespace {

enum class suite_kind { daemontools, s6, runit, builtin };

suite_kind suite = suite_kind::daemontools;

constexpr size_t TEXT_COUNT = static_cast<size_t>(suite_text_id::supervisor_stuck) + 1;

// Each suite's texts, in the order of suite_text_id; daemontools' are the original ones.
const char *const DAEMONTOOLS_TEXTS[TEXT_COUNT] = {
    "fork() failed while trying to run supervise",
    "Could not exec supervise",
    "fork failed while trying to run svc",
    "exec of svc failed",
    "Could not wait for svc to exit",
    "svc crashed",
    "svc failed",
    "svc did not finish, ending reader ",
    "Could not wait for supervise to exit",
    "supervise crashed",
    "supervise failed",
    "supervise did not stop, ending reader ",
};
const char *const S6_TEXTS[TEXT_COUNT] = {
    "fork() failed while trying to run s6-supervise",
    "Could not exec s6-supervise",
    "fork failed while trying to run s6-svc",
    "exec of s6-svc failed",
    "Could not wait for s6-svc to exit",
    "s6-svc crashed",
    "s6-svc failed",
    "s6-svc did not finish, ending reader ",
    "Could not wait for s6-supervise to exit",
    "s6-supervise crashed",
    "s6-supervise failed",
    "s6-supervise did not stop, ending reader ",
};
const char *const RUNIT_TEXTS[TEXT_COUNT] = {
    "fork() failed while trying to run runsv",
    "Could not exec runsv",
    "fork failed while trying to run sv",
    "exec of sv failed",
    "Could not wait for sv to exit",
    "sv crashed",
    "sv failed",
    "sv did not finish, ending reader ",
    "Could not wait for runsv to exit",
    "runsv crashed",
    "runsv failed",
    "runsv did not stop, ending reader ",
};
// The built-in supervisor is a child of fanrelay's that runs no program of its own, named
// fanrelay-sv (as ps shows it); no command is run to stop it, only a TERM sent to it, so the
// texts of the stop command name that TERM, and the exec lines are never said.
const char *const BUILTIN_TEXTS[TEXT_COUNT] = {
    "fork() failed while trying to run fanrelay-sv",
    "Could not exec fanrelay-sv",
    "fork failed while trying to stop fanrelay-sv",
    "exec of fanrelay-sv's stop failed",
    "Could not wait for fanrelay-sv's stop",
    "TERM to fanrelay-sv crashed",
    "TERM to fanrelay-sv failed",
    "fanrelay-sv's stop did not finish, ending reader ",
    "Could not wait for fanrelay-sv to exit",
    "fanrelay-sv crashed",
    "fanrelay-sv failed",
    "fanrelay-sv did not stop, ending reader ",
};

// The name as an argument to a supervisor or stop command: "./name" where the bare name
// could be read as an option (it begins with "-") or, when always is set, looked up
// elsewhere (sv looks a bare name up in its own services directory).
const char *name_argument(const char *name, bool always, char (&buf)[NAME_MAX + 3]) {
  if (!always && name[0] != '-') return name;
  buf[0] = '.';
  buf[1] = '/';
  strncpy(buf + 2, name, NAME_MAX);
  buf[NAME_MAX + 2] = '\0';
  return buf;
}

// Whether the length bytes of text begin with prefix.
bool begins_with(const char *text, size_t length, const char *prefix) {
  size_t n = strlen(prefix);
  return length >= n && memcmp(text, prefix, n) == 0;
}

}  // namespace

// Chooses the suite by FANRELAY_SUPERVISOR's value; false, and no change, for an unknown one.
bool choose_suite(const char *value) {
  if (value == nullptr || value[0] == '\0' || strcmp(value, "daemontools") == 0) {
    suite = suite_kind::daemontools;
  } else if (strcmp(value, "s6") == 0) {
    suite = suite_kind::s6;
  } else if (strcmp(value, "runit") == 0) {
    suite = suite_kind::runit;
  } else if (strcmp(value, "builtin") == 0) {
    suite = suite_kind::builtin;
  } else {
    return false;
  }
  return true;
}

// The chosen suite's wording of one fixed line.
const char *suite_text(suite_text_id id) {
  size_t i = static_cast<size_t>(id);
  switch (suite) {
    case suite_kind::s6:
      return S6_TEXTS[i];
    case suite_kind::runit:
      return RUNIT_TEXTS[i];
    case suite_kind::builtin:
      return BUILTIN_TEXTS[i];
    case suite_kind::daemontools:
      break;
  }
  return DAEMONTOOLS_TEXTS[i];
}

// Whether the loggers run under fanrelay's own supervisor (builtin.cpp).
bool suite_builtin() { return suite == suite_kind::builtin; }

// Whether the suite's supervisor runs ./finish after each ./run, as s6-supervise and runsv do;
// daemontools' supervise and the built-in supervisor run none.
bool suite_runs_finish() { return suite == suite_kind::s6 || suite == suite_kind::runit; }

// The FIFO in a logger directory that a live supervisor listens on, as the suite's own check
// (svok, s6-svc) asks: s6-supervise makes no supervise/ok. The built-in supervisor listens on
// none, and looks for both kinds of holder (the caller asks for the second).
const char *suite_listener() {
  return suite == suite_kind::s6 ? "supervise/control" : "supervise/ok";
}

// Executes the suite's supervisor on the logger directory name; returns only when that failed.
void exec_supervisor(const char *name) {
  char buf[NAME_MAX + 3];
  const char *arg = name_argument(name, false, buf);
  switch (suite) {
    case suite_kind::daemontools:
      execlp("supervise", "supervise", arg, static_cast<char *>(nullptr));
      break;
    case suite_kind::s6:
      execlp("s6-supervise", "s6-supervise", arg, static_cast<char *>(nullptr));
      break;
    case suite_kind::runit:
      execlp("runsv", "runsv", arg, static_cast<char *>(nullptr));
      break;
    case suite_kind::builtin:
      break;
  }
}

// Executes the suite's command that stops name's supervisor and its logger for good; returns
// only when that failed.
void exec_stop_command(const char *name) {
  char buf[NAME_MAX + 3];
  switch (suite) {
    case suite_kind::daemontools:
      execlp("svc", "svc", "-dx", name_argument(name, false, buf), static_cast<char *>(nullptr));
      break;
    case suite_kind::s6:
      execlp("s6-svc", "s6-svc", "-dx", name_argument(name, false, buf),
             static_cast<char *>(nullptr));
      break;
    case suite_kind::runit:
      execlp("sv", "sv", "exit", name_argument(name, true, buf), static_cast<char *>(nullptr));
      break;
    case suite_kind::builtin:
      break;
  }
}

// Each suite's stop command says in its own way whether it reached the supervisor; none
// prints anything when it did. captured is what the command wrote on its standard output
// and error, or null when that could not be watched.
// - svc exits 0 in every case and only warns when it could not reach the supervise (one
//   that does not listen yet, or has gone): any text is unreached, another status a failure.
// - s6-svc tells by its status alone: 100 when no supervisor listens (not yet, or no more),
//   111 for a missing directory or another system error.
// - sv exit prints on its standard output. "ok: ./NAME: runsv not running", with status 0,
//   is what a runsv that has not opened supervise/ok yet gives, as one that has gone does:
//   so status 0 counts as reached only when nothing was printed. Status 1 with "warning: "
//   is a supervise/ok not made yet; with "fail: " the directory could not be entered.
// Unwatched, a status that only the text could confirm counts as unreached: asked again, the
// supervisor is still ended at the deadline.
stop_outcome judge_stop(int status, const char *captured, size_t length) {
  if (!WIFEXITED(status)) return stop_outcome::failed;
  int code = WEXITSTATUS(status);
  bool maybe_printed = captured == nullptr || length > 0;
  switch (suite) {
    case suite_kind::daemontools:
      if (code != 0) return stop_outcome::failed;
      return maybe_printed ? stop_outcome::unreached : stop_outcome::reached;
    case suite_kind::s6:
      if (code == 0) return stop_outcome::reached;
      return code == 100 ? stop_outcome::unreached : stop_outcome::failed;
    case suite_kind::runit:
      if (code == 0) return maybe_printed ? stop_outcome::unreached : stop_outcome::reached;
      if (code != 1) return stop_outcome::failed;
      if (captured == nullptr || begins_with(captured, length, "warning: ")) {
        return stop_outcome::unreached;
      }
      return stop_outcome::failed;
    case suite_kind::builtin:
      break;
  }
  return stop_outcome::failed;
}

// The names a supervisor makes in the service directory it runs, which is fanrelay's working
// directory when fanrelay itself is a log service: supervise/ under every suite, and
// s6-supervise's event/ beside it.
bool suite_ignores(const char *name) {
  if (strcmp(name, "supervise") == 0) return true;
  return suite == suite_kind::s6 && strcmp(name, "event") == 0;
}
