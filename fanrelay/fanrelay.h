// fanrelay [directory]: copies standard input to one supervised logger per subdirectory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- entry and lifecycle (main.cpp)

constexpr unsigned RESCAN_SECONDS = 5;
constexpr char EVENT_STOP = 0;
constexpr char EVENT_RESCAN = 1;

// Read end [0] watched by the loop, write end [1] written by the signal handler.
extern int self_pipe[2];

// One "fanrelay: Error: " line on standard error; the program carries on. Safe in a signal
// handler: plain write(2) only.
void err(const char *text);
void err_arg(const char *text, const char *arg);
void set_nonblocking(int fd);
void post_event(char event);
void forward_signal(int sig);
void handle_event();

// ---- the ring and the output records (ring.cpp)

constexpr uint32_t RING_SIZE = 8192;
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
};

extern char ring_buf[RING_SIZE];
extern uint32_t ring_head;
extern uint32_t ring_tail;
extern int input_done;
extern output *outputs;  // newest first

output *new_output(const char *name, uint64_t inode);
void free_output(output *o);
uint32_t ring_free();
void read_input();
void send_output(output *o);
void recompute_tail();
void end_last_line();
bool last_line_ended();

// ---- the event loop (loop.cpp)

void run_loop();

// ---- the directory scan (scan.cpp)

void scan_loggers();
void reap_children();
bool drop_output_by_pid(pid_t pid);

// ---- the logger processes (loggers.cpp)

void start_logger(output *o);
pid_t spawn_supervise(const char *name, int read_end);
void wait_loggers_drained();
void stop_logger(const char *name, pid_t logger_pid);
void stop_all_loggers();
