// penwell: appends standard input to a file, retrying every failing call, reopening on SIGHUP.
#pragma once

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

// A pipe's default capacity: one read and one write append a whole pipe's worth of bytes.
constexpr size_t BLOCK_SIZE = 65536;
constexpr unsigned RETRY_SECONDS = 60;

// Shared with the signal handlers: read afresh at every try, never copied across a call that
// a handler can interrupt. -1 exactly when no file is open.
extern const char *file_path;
extern volatile int file_fd;
extern char in_buf[BLOCK_SIZE];
// Counts the SIGHUPs handled: a try that fails looks whether one came since it began.
extern volatile sig_atomic_t hup_count;

// Why an open in a directory that another user may change was refused, given to warn_sys in
// place of an errno (which is never negative).
constexpr int NOT_REGULAR = -1;
constexpr int LINKED_ELSEWHERE = -2;

// message.cpp: lines on standard error, safe to write from a signal handler. The reason is
// the system's text for error, or the text of a refusal above.
void warn_sys(const char *message, int error);
[[noreturn]] void die(const char *message);

// another.cpp: whether a path is another's (another user may change it), and whether the
// directory that holds the file is, asked at each open and each look at the name.
bool is_anothers(const struct stat &st);
void note_file_directory();
bool file_directory_is_anothers();

// file.cpp: the output file, each step retried until it succeeds.
// Opens file_path once, guarded where the directory is another's: the descriptor, or -1 and
// the reason in *error.
int open_by_name(int *error);
void open_file();
void write_all(ssize_t count);
void sync_close();
// What the open file is, taken at its open: whether it is a regular file, whether st is
// that file, and how many opens have worked so far. Asked with SIGHUP held.
bool open_file_is_regular();
bool is_open_file(const struct stat &st);
unsigned long opens_done();
// Writes on to fd, just opened by the name, in place of the open file. With SIGHUP held.
void replace_file(int fd);

// follow.cpp: before a block is written, at most once a second, opens the name again when it
// has come to lead elsewhere.
void follow_name();

// signals.cpp
void install_handlers();
