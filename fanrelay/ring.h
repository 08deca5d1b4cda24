// The delivery unit: the shared ring, every output's position and accounting, the lossy skip
// and its marker lines, the tee path (zero_copy.cpp), and the pass over every output that the
// loop runs. It calls the C library alone: it writes no error line and reads no clock. What it
// has to tell comes out through its results and the questions below: an output that took
// bytes (take_progress), a gap begun or closed (gap_changes, and each output's ring_gap), a
// pipe closed (its pipe_fd is -1 then), a read that ended the input and its errno
// (input_error).
//
// Its invariants:
// - ring_head, ring_tail and every output's send_pos are positions: they count bytes (modulo
//   2^32), and a byte's index in ring_buf is its position's low bits (ring_index). The ring
//   holds ring_head - ring_tail bytes, from 0 (equal positions: empty) to RING_SIZE (full),
//   and an output is owed ring_head - send_pos: the count tells a full ring from an empty
//   one, so that a read can take a whole pipe's worth into an empty ring.
// - ring_tail is the position of the output with a pipe furthest behind. When every output
//   has caught up (or none has a pipe: what the ring held is then dropped) the ring starts
//   again at position 0, every record with it, so that the next read can take a long run.
// - A lossy output never holds the ring: when the ring is full while input is read and lossy
//   outputs lie behind every lossless one, they are skipped ahead (skip_lossy), so that the
//   input flows at the pace of the slowest lossless output, or freely with none.
// - For every output, at any moment: bytes_taken() + bytes_dropped() + behind_input() == bytes
//   read since its logger was started (bytes_read - read_base), also once its pipe has gone.
// - The tee invariant: tee gives only an output that has caught up the bytes that the next
//   read stores from ring_head on, never more than that read can take in one run; the read
//   takes exactly the most that tee gave, so that such an output stands ahead of ring_head
//   only within the read (zero_copy.cpp says why this holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "fanrelay/output.h"

// A pipe's default capacity: each read, each write to a logger and each wake-up of a logger
// can move a whole pipe's worth of bytes.
constexpr uint32_t RING_SIZE = 65536;
constexpr uint32_t RING_MASK = RING_SIZE - 1;

// A read asks whole pages where it can: each page of a pipe is then emptied by one read, and
// no remnant of it is left for the next.
constexpr uint32_t PAGE_SIZE = 4096;

// The index in ring_buf of the byte at position at.
inline uint32_t ring_index(uint32_t at) { return at & RING_MASK; }

// Below this many bytes waiting in standard input, no tee is made: each takes a pipe slot of
// its own, where writes of a few bytes share a page.
constexpr uint32_t ZERO_COPY_MIN = 4096;

extern char ring_buf[RING_SIZE];
extern uint32_t ring_head;
extern uint32_t ring_tail;
// 1 once no more bytes will be read from standard input: at its end, at a read error, or at
// the stop (stop_reading).
extern int input_done;
extern output *outputs;  // newest first
// Every byte read from standard input so far.
extern uint64_t bytes_read;
// Whether the loggers that have caught up are fed by tee(2) before each read (the zero-copy
// path), or every byte is copied to every logger (the copying path).
extern bool zero_copy;

// A new record at the front of outputs, at ring_head, owing nothing; null when memory is short.
output *new_output(const char *name, directory_id dir);
// Closes its pipe and frees it; the caller has unlinked it and released its other parts.
void free_output(output *o);
// A record whose logger is (re)started late begins where a new one would, owing nothing.
void restart_output(output *o);

// The descriptor the input is read from: standard input until another is given.
void read_input_from(int fd);
int input_fd();

// The bytes the ring holds, and its room.
uint32_t ring_used();
uint32_t ring_free();
// What the next read asks: the room from ring_head on without crossing the end of ring_buf,
// at most the input pipe's size, in whole pages when there is room for one.
uint32_t read_size();
// One read from standard input into the ring: the bytes read, 0 for none now, -1 when the
// input has ended (input_done is set; input_error tells why).
ssize_t read_input();
// The errno of the read that ended the input; 0 when it ended at end of file (or not yet).
int input_error();
// No more input is read: the stop.
void stop_reading();
// Chooses the path, at the start and at each scan, for an ordinary pipe only:
// FANRELAY_ZERO_COPY=0 copies, =1 tees; by default it copies into up to two loggers with a
// pipe (three when fanrelay may run on more than two processors) and tees into more. A path
// that ended for good (another
// reader of the pipe, no tee between these descriptors) stays ended. Notes the input pipe's
// size for read_size too.
void choose_zero_copy(unsigned processors);
// The loop's read of standard input: tee to the outputs that have caught up, then reads of
// exactly the most that tee gave. flowing: the last read filled its request, so input most
// likely waits and no FIONREAD is asked. Tells what read_input would, and in *asked what was
// asked of the pipe (a read that took less has most likely emptied it).
ssize_t tee_and_read(bool flowing, uint32_t *asked);

// The pass that the loop runs after its read: every output that is owed bytes and whose pipe
// is not known to be full is written once, in list order, and the tail is recomputed once at
// the end (with the lossy skip). Tells whether any output took bytes (or a marker owed alone).
bool send_outputs();
// One write to one output, with the tail recomputed after it if it changed anything.
ssize_t send_output(output *o);
// Sets ring_tail from the outputs' positions, or starts the ring again at 0 when every output
// has caught up. Arithmetic alone: it writes no pipe.
void recompute_tail();
// When the ring is full while input is read, skips ahead the lossy outputs that hold it; may
// write to their pipes (one more try first) and close those whose reader has gone. Leaves
// ring_tail set.
void skip_lossy();

// Whether o has a pipe and bytes wait for it: bytes of the ring, or, once reading has ended,
// the marker of its open gap (with the newline that ends the line it cut).
bool owed_bytes(const output *o);
// Whether an output with a pipe still has a gap open: once reading has ended, its marker is
// still to be written.
bool marker_owed();
// The input bytes in the ring that o has not yet been written.
uint32_t behind_input(const output *o);
// Whether o took bytes since the last time this was asked.
bool take_progress(output *o);
// Poll says that o's pipe has room again, or it is to be tried anyway.
void mark_writable(output *o);
void mark_full(output *o);

// What became of o's input: written to its pipe, and skipped (after its pipe has gone, every
// byte read since too).
uint64_t bytes_taken(const output *o);
uint64_t bytes_dropped(const output *o);

bool has_open_gap(const output *o);
// How many gaps o has had begun, and the bytes of those closed (or whose marker was forgone).
uint64_t gaps_begun(const output *o);
uint64_t gap_bytes_closed(const output *o);
// Counts the gaps begun and closed so far, all outputs together: a change means news.
uint64_t gap_changes();
// Skips everything pending for o, as one more gap. Leaves the tail to the caller.
void drop_pending(output *o);
// Writes the marker of o's open gap and closes the gap; false when its pipe did not take it.
bool write_marker(output *o);
// The marker of o's open gap will never be written: its bytes count as closed, for the lines
// on standard error, while the gap stays open.
void forgo_marker(output *o);

// Gives o the write end of its new logger's pipe (non-blocking): from then on the delivery
// unit alone writes, closes or sets it aside.
void take_pipe(output *o, int fd);
// Takes o's pipe out of the ring without closing it and hands it out: what o was still owed,
// and every byte read from now on, is lost to it, but its logger may still read what the pipe
// holds. -1 when it had none.
int set_pipe_aside(output *o);

// A stream that stops in the middle of a line gets a newline after its last byte, once there
// is room for it and someone to receive it.
void end_last_line();
bool last_line_ended();
