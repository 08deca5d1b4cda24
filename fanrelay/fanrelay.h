// fanrelay [directory]: copies standard input to one supervised logger per subdirectory.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- entry and lifecycle (main.cpp)

constexpr unsigned RESCAN_SECONDS = 5;
constexpr char EVENT_STOP = 0;
constexpr char EVENT_RESCAN = 1;
constexpr char EVENT_STATUS = 2;

// Read end [0] watched by the loop, write end [1] written by the signal handler; both
// non-blocking and close-on-exec.
extern int self_pipe[2];
// Raised by the signal handler, cleared by the loop when it acts on them.
extern volatile sig_atomic_t stop_requested;
extern volatile sig_atomic_t rescan_requested;
extern volatile sig_atomic_t status_requested;

// One "fanrelay: Error: " line on standard error; the program carries on. Safe in a signal
// handler: plain write(2) only.
void err(const char *text);
void err_arg(const char *text, const char *arg);
void set_nonblocking(int fd);
void restore_input_flags();
void restore_signals();
void restore_dispositions();
double now_seconds();
void post_event(char event);
void forward_signal(int sig);
void handle_events();

// ---- the ring and the output records (ring.cpp)

// A pipe's default capacity: each read, each write to a logger and each wake-up of a logger
// can move a whole pipe's worth of bytes.
constexpr uint32_t RING_SIZE = 65536;
constexpr uint32_t RING_MASK = RING_SIZE - 1;

// One logger directory: its identity, its supervise process and the pipe to it.
struct output {
  uint64_t inode;
  char *name;
  pid_t logger_pid;  // 0 when there is none
  int pipe_fd;       // -1 when there is none
  uint32_t send_pos;
  int seen;
  output *link;
  int writable;          // the pipe may take bytes without asking poll first
  double last_progress;  // once input has ended: when its deadline last started; 0: none runs
  int held_seen;         // what its pipe held then (-1: unknown): less later is progress too
  int drain_fd;          // once given up: its pipe, kept for the drain before the stop; else -1
  double stalled_since;  // when it began to hold back a full ring; 0 while it does not
  double stall_reported; // when it was last named as stalled; 0 while it is not
  double start_reported; // when a failed start was last reported; 0 while none is

  // What became of its share of the input, since its logger was started: at any moment
  // taken + dropped + behind_input() == bytes_read - read_base.
  uint64_t read_base;    // bytes_read when its logger was started
  uint64_t taken;        // input bytes written to its pipe
  uint64_t dropped;      // input bytes skipped for it, all gaps together

  // A lossy logger (its directory holds a file "lossy") is skipped ahead instead of holding
  // back the input; each gap in its stream is announced by a marker line (ring.cpp).
  int lossy;
  int pipe_enlarged;     // its pipe (also once set aside) was made LOSSY_PIPE_SIZE (lossy.cpp)
  int line_open;         // the last byte written to its pipe did not end a line
  int dropping_line;     // it landed inside a line: the rest of that line is dropped too
  int gap_open;          // bytes were skipped for it, and the marker is still owed
  int cut_line;          // the open gap began inside a line that it had partly received
  uint64_t gap_bytes;    // input bytes skipped in the open gap
  uint64_t gap_lines;    // the newlines among them
  uint64_t gaps;         // the gaps begun since its logger was started
  int gap_news;          // a gap has begun since the last look of report_drops
  uint64_t unsaid_bytes; // bytes of closed gaps not yet named on standard error
  double fell_reported;  // when "Reader fell behind" was last said; 0 while never
  double caught_reported;// when "Reader caught up" was last said; 0 while never
  uint32_t teed;         // bytes tee gave it in the read under way (zero_copy.cpp); the
                         // loop counts them as progress and sets this back to 0
};

extern char ring_buf[RING_SIZE];
extern uint32_t ring_head;
extern uint32_t ring_tail;
extern int input_done;
extern output *outputs;  // newest first
// While set, send_output leaves recompute_tail to its caller: a pass over many outputs
// recomputes once at its end instead of after every write.
extern bool tail_deferred;
// Every byte read from standard input so far.
extern uint64_t bytes_read;
// Set whenever a gap begins or closes, for report_drops.
extern bool drop_news;
// How many pipes have been made LOSSY_PIPE_SIZE and are still open.
extern int enlarged_pipes;

output *new_output(const char *name, uint64_t inode);
void free_output(output *o);
uint32_t ring_free();
uint32_t read_size();
ssize_t read_input();
uint32_t send_size(const output *o);
ssize_t send_output(output *o);
void recompute_tail();
void end_last_line();
bool last_line_ended();
void close_pipe(output *o);
void set_pipe_aside(output *o);
void restart_output(output *o);
uint32_t behind_input(const output *o);
void drop_pending(output *o);
bool write_marker(output *o);
size_t format_marker(const output *o, char *buf, size_t room);

// ---- lossy loggers (lossy.cpp)

// What a lossy logger's pipe is grown to, so that a pause of a second or two loses nothing,
// and for how many at most: 1 MiB pipes count against the user's pipe pages, past which
// every new pipe of the user shrinks to two pages.
constexpr int LOSSY_PIPE_SIZE = 1 << 20;
constexpr int LOSSY_PIPES_MAX = 16;
// The two lines about gaps are each said at most this often per logger.
constexpr double DROP_REPORT_SECONDS = 60;

void note_lossy(output *o);
void report_drops();
void finish_drops();
void name_gaps_at_drop(output *o);

// ---- the status report (status.cpp)

enum class input_state { open, hung_up, ended };
constexpr int INPUT_STATES = 3;
extern const char *const INPUT_STATE_NAMES[INPUT_STATES];

// What the report and the status file tell of the whole, gathered at one moment (now), and
// of one record at that moment: one gathering serves both, so that they agree.
struct relay_counts {
  uint64_t read;
  size_t loggers;
  uint32_t ring;
  input_state input;
  double now;
};
struct logger_counts {
  const char *name;
  long pid;
  uint64_t taken;
  uint32_t behind;
  uint64_t dropped;
  uint64_t gaps;
  bool lossy;
  long stalled;
};

// Room for any one line of the report: a name quoted takes at most four bytes for each of
// its 255.
constexpr size_t STATUS_LINE_SIZE = 4 * 256 + 256;

relay_counts gather_counts();
logger_counts gather_logger(const output *o, double now);
size_t quote_name(const char *name, char *buf, size_t room);
size_t format_relay_line(const relay_counts &c, char *buf, size_t room);
size_t format_logger_line(const logger_counts &c, char *buf, size_t room);
void format_report(const relay_counts &counts, void (*put)(const char *text, size_t length));
void report_status(const relay_counts &counts);

// ---- zero-copy delivery to the loggers that keep up (zero_copy.cpp)

// Below this many bytes waiting in standard input, no tee is made: each takes a pipe slot of
// its own, where writes of a few bytes share a page.
constexpr uint32_t ZERO_COPY_MIN = 4096;

// Whether the loggers that have caught up are fed by tee(2) before each read.
extern bool zero_copy;

void choose_zero_copy();
ssize_t tee_and_read();

// ---- the event loop (loop.cpp)

void run_loop();
// Whether the writer of standard input has gone while its last bytes are still being read.
bool input_writer_gone();

// ---- the directory scan (scan.cpp)

void scan_loggers();
void reap_children();
bool drop_output_by_pid(pid_t pid);

// ---- the start of a logger (loggers.cpp)

constexpr size_t NAME_ARG_SIZE = 256 + 3;  // NAME_MAX, "./" in front and the terminator

// How long a failed start, or a directory held by another supervisor, stays unreported while
// its start is tried again at every scan.
constexpr double START_REPORT_SECONDS = 60;

void start_logger(output *o);
bool report_start_failure(output *o);

// ---- the built-in supervisor (builtin.cpp)

void keep_arguments(int argc, char **argv);
bool lock_held(const char *name);
int lock_directory(output *o);
pid_t spawn_builtin(const char *name, int read_end, int lock);

// ---- children and the process groups fanrelay ends (processes.cpp)

// How many process groups of its own a supervisor may have given its logger are ended with it.
constexpr size_t SERVICE_GROUPS_MAX = 8;

pid_t fork_child();
bool wait_child(pid_t pid, int *status);
bool exited_cleanly(int status, const char *crashed, const char *failed);
int has_exited(pid_t pid);
void pause_briefly();
void pause_growing(long *ms);
size_t service_groups(pid_t supervisor, pid_t *groups, size_t room);
void end_one_group(pid_t pgid);
void end_logger_groups(pid_t supervisor);
void check_ended_groups(double grace);
size_t ended_groups_left();
void expect_exit(pid_t pid);
bool ended_by_us(pid_t pid);

// ---- the stop (stop.cpp)

void wait_loggers_drained();
void stop_all_loggers();

// ---- the supervision suites (suite.cpp)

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
const char *suite_text(suite_text_id id);
void exec_supervisor(const char *name);
void exec_stop_command(const char *name);
stop_outcome judge_stop(int status, const char *captured, size_t length);
bool suite_ignores(const char *name);
const char *suite_listener();
stop_outcome stop_builtin(pid_t pid);
