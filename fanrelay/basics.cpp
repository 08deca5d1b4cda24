// The helpers that every part of fanrelay uses. It calls no other file of fanrelay's, so that
// any file may call it.
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "common/put_stderr.h"
#include "fanrelay/basics.h"

void err(const char *text) {
  put_stderr("fanrelay: Error: ");
  put_stderr(text);
  put_stderr("\n");
}

void err_arg(const char *text, const char *arg) {
  put_stderr("fanrelay: Error: ");
  put_stderr(text);
  put_stderr(arg);
  put_stderr("\n");
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Flags that cannot be read are not set: -1 with O_NONBLOCK added would set every flag.
bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Standard input's status flags as we found them: the open file is shared with whoever
// started us (a terminal, the shell's pipe), and must not stay non-blocking after us.
static int input_flags = -1;

void make_input_nonblocking() {
  input_flags = fcntl(0, F_GETFL);
  set_nonblocking(0);
}

void restore_input_flags() {
  if (input_flags == -1) return;
  fcntl(0, F_SETFL, input_flags);
  input_flags = -1;
}

// The signals whose disposition fanrelay changes (events.cpp), and what it was started with.
static const int CHANGED_SIGNALS[] = {SIGALRM, SIGHUP,  SIGINT,  SIGTERM, SIGQUIT,
                                      SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD};
static constexpr int CHANGED_COUNT = sizeof CHANGED_SIGNALS / sizeof CHANGED_SIGNALS[0];
static struct sigaction started_with[CHANGED_COUNT];
static sigset_t mask_started_with;

void note_started_signals() {
  for (int i = 0; i < CHANGED_COUNT; i++) sigaction(CHANGED_SIGNALS[i], nullptr, &started_with[i]);
  sigprocmask(SIG_BLOCK, nullptr, &mask_started_with);
}

void restore_dispositions() {
  for (int i = 0; i < CHANGED_COUNT; i++) sigaction(CHANGED_SIGNALS[i], &started_with[i], nullptr);
}

void restore_signals() {
  restore_dispositions();
  sigprocmask(SIG_SETMASK, &mask_started_with, nullptr);
}

bool once_every(moment *last, double seconds, double now) {
  if (last->set && now - last->at < seconds) return false;
  *last = {true, now};
  return true;
}

bool pipe_held(int fd, int *held) {
  *held = 0;
  return ioctl(fd, FIONREAD, held) == 0;
}

bool join_path(char *buf, size_t room, const char *dir, const char *name) {
  size_t length = strlen(dir);
  size_t name_length = strlen(name);
  if (length + 1 + name_length + 1 > room) return false;
  memcpy(buf, dir, length);
  buf[length] = '/';
  memcpy(buf + length + 1, name, name_length + 1);
  return true;
}
