// fanrelay's entry and lifecycle: start-up steps that may still fail with status 1, then the
// loop, which only reports and carries on, then the drain and the stop of every logger.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/standard_descriptors.h"
#include "common/usage.h"
#include "fanrelay/another.h"
#include "fanrelay/basics.h"
#include "fanrelay/builtin.h"
#include "fanrelay/events.h"
#include "fanrelay/loop.h"
#include "fanrelay/lossy.h"
#include "fanrelay/readiness.h"
#include "fanrelay/ring.h"
#include "fanrelay/scan.h"
#include "fanrelay/status_file.h"
#include "fanrelay/stop.h"
#include "fanrelay/suite.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: fanrelay [directory]\n"
    "Copies standard input to one logger per subdirectory, each run as\n"
    "\"supervise NAME\", and stops them with \"svc -dx NAME\" at the end.\n"
    "Starts nothing from a directory, run or finish that another user may\n"
    "change (its owner neither root nor fanrelay's user, or writable by others\n"
    "or by a group not theirs), and exits 1 at the start in such a directory.\n"
    "  directory                 the directory of loggers, entered first\n"
    "                            (default: the working directory)\n"
    "  FANRELAY_SUPERVISOR       s6 or runit: run them under that suite instead;\n"
    "                            builtin: under a supervisor of fanrelay's own\n"
    "  FANRELAY_ZERO_COPY=0      copy every byte to every logger: no tee(2)\n"
    "  FANRELAY_ZERO_COPY=1      tee(2) to the loggers that keep up, also where\n"
    "                            there are too few of them for it to pay\n"
    "  FANRELAY_STATUS=FILE      keep FILE current with the counts of the status\n"
    "                            report (FILE.prom: metrics for node_exporter)\n"
    "  NOTIFY_SOCKET             systemd's socket: READY=1 once the loggers run,\n"
    "                            STOPPING=1 at the stop\n"
    "  lossy                     a file in a logger's directory: that logger may\n"
    "                            lose input rather than hold back the others\n"
    "  notification-fd           a file where fanrelay starts: the descriptor that\n"
    "                            gets a newline once the loggers run (s6)\n"
    "  SIGALRM                   scan the subdirectories now (done every 5 s)\n"
    "  SIGINT, SIGTERM, SIGQUIT  deliver what was read, stop the loggers, exit 0\n"
    "  SIGUSR1                   a status report of every logger on standard error\n"
    "  SIGUSR2                   ignored\n"
    "  --help, --version         as the only argument: this text, or the version\n";

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "fanrelay", USAGE);
  keep_arguments(argc, argv);
  open_standard_descriptors();
  raise_descriptor_limit();
  const char *suite = getenv("FANRELAY_SUPERVISOR");
  if (!choose_suite(suite)) {
    err_arg("Unknown supervision suite ", suite);
    return 1;
  }
  // Read again at each scan (zero_copy.cpp), but judged once, here: a value that means
  // nothing is refused rather than taken for the default.
  const char *zero_copy_setting = getenv("FANRELAY_ZERO_COPY");
  if (zero_copy_setting != nullptr && strcmp(zero_copy_setting, "") != 0 &&
      strcmp(zero_copy_setting, "0") != 0 && strcmp(zero_copy_setting, "1") != 0) {
    err_name("FANRELAY_ZERO_COPY must be 0 or 1: ", zero_copy_setting);
    return 1;
  }
  prepare_readiness();
  if (argc > 1 && chdir(argv[1]) != 0) {
    err_arg("Couldn't chdir to ", argv[1]);
    return 1;
  }
  // Refused as a failed chdir is, before anything is read: the supervisor starts fanrelay
  // again, and the input waits in its pipe until the directory is put right.
  if (!served_directory_trusted_at_start(argc > 1 ? argv[1] : nullptr)) return 1;
  if (!open_self_pipe()) {
    err("Couldn't create self pipe");
    return 1;
  }
  note_started_signals();
  // Installed before the first scan: each supervise runs in a process group of its own, so a
  // stop signal must not end us before we can stop the loggers already started.
  install_handlers();
  choose_status_file(getenv("FANRELAY_STATUS"));
  scan_loggers();
  rewrite_status_file(gather_counts(input_state::open));
  await_readiness();
  alarm(RESCAN_SECONDS);
  read_input_from(make_input_nonblocking());
  run_loop();
  restore_input_flags();
  finish_drops();
  wait_loggers_drained();
  stop_all_loggers();
  rewrite_status_file(gather_counts(input_state::ended));  // the final counts
  return 0;
}
