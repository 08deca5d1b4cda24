// What every part of fanrelay uses: the error lines and the quoting of names in them, the
// clock, descriptor flags, the signal state and descriptor limit fanrelay was started with, its
// highest descriptor, and a few small rules written once. This file calls no other file of
// fanrelay's.
#pragma once

#include <cstddef>

#include "fanrelay/moment.h"

// The period of the rescans, and of every deadline that is measured by it.
constexpr unsigned RESCAN_SECONDS = 5;

// The room for a logger directory's name as a path: NAME_MAX, "./" in front and the terminator.
constexpr size_t NAME_ARG_SIZE = 256 + 3;

// One "fanrelay: Error: " line on standard error; the program carries on. Safe in a signal
// handler: plain write(2) only.
void err(const char *text);
void err_arg(const char *text, const char *arg);

// Room for a logger directory's name quoted by quote_name: at most four bytes for each of its
// 255, two quotes, and a few to spare.
constexpr size_t QUOTED_NAME_SIZE = 4 * 256 + 8;
// Writes a logger's name as a token into buf (room bytes, QUOTED_NAME_SIZE will do): as it is
// when it holds no space, '"', '=' or control character, else in double quotes, with \", \\,
// \n, \t and \xHH escapes, so that a name stays on one line and cannot be taken for another
// field or line. The status report and every line of fanrelay's that names a logger write it
// so. Returns the length.
size_t quote_name(const char *name, char *buf, size_t room);
// "fanrelay: Error: TEXT NAME" and its newline, the name quoted by quote_name, in one write.
void err_name(const char *text, const char *name);
// "fanrelay: Error: TEXT NAME/TAIL" and its newline, in one write: a path inside a logger's
// directory, its name alone quoted ("a b"/run), the tail as it is; then ": " and the system's
// text for error, unless error is 0.
void err_name_path(const char *text, const char *name, const char *tail, int error);

double now_seconds();

// Adds O_NONBLOCK to a descriptor's status flags; false when they cannot be read or set.
bool set_nonblocking(int fd);
// The descriptor to read the input from, non-blocking: a description of fanrelay's own when
// standard input is a pipe or FIFO, else descriptor 0 made non-blocking, its flags as found
// kept; and those given back.
int make_input_nonblocking();
void restore_input_flags();

// The dispositions and the mask of the signals fanrelay changes, noted before it changes any;
// every child gets them back before it executes its program.
void note_started_signals();
void restore_dispositions();  // the dispositions alone, for a child that keeps its own mask
void restore_signals();

// The soft descriptor limit raised to the hard one at start, and the limit fanrelay was started
// with given back, in every child, beside its signals.
void raise_descriptor_limit();
void restore_descriptor_limit();
// Every descriptor that fanrelay opens and keeps open past the call that opened it (the
// self-pipe, the pipes to the loggers and to the stop commands, the built-in supervisor's
// locks, the directory being scanned) is noted here, so that a child that closes them knows
// how far to look without /proc.
void note_descriptor(int fd);
int highest_own_descriptor();

// The processors that fanrelay may run on (its affinity mask); 0 when that cannot be told.
unsigned usable_processors();

// "At most once every N seconds": whether a thing last done at *last may be done again now;
// notes now as its time if so.
bool once_every(moment *last, double seconds, double now);

// The bytes that a pipe holds, not yet read by its reader; false when that cannot be told.
bool pipe_held(int fd, int *held);

// Reads fd into buf until its end, an error, or room - 1 bytes (a read that a signal ends is
// made again), and ends what it read with a NUL; returns the bytes read. For the small files
// that fanrelay looks into whole.
size_t read_small_file(int fd, char *buf, size_t room);

// Builds "dir/name" into buf; false when it does not fit.
bool join_path(char *buf, size_t room, const char *dir, const char *name);
