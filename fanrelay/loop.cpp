// The one main loop. While input streams and every logger keeps up, it reads and writes
// straight on: standard input and every pipe are non-blocking, so a call that would block
// says so (EAGAIN, or a short read or write) and only then does the loop wait in poll, over
// self_pipe, standard input while the ring has room, and every logger pipe that has bytes
// pending and refused the last write. It never spins: it waits whenever a pass moved no byte,
// and poll has no timeout unless a logger has a deadline (below). The events that signals
// bring (events.cpp) are acted on here too, between passes.
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/events.h"
#include "fanrelay/loop.h"
#include "fanrelay/lossy.h"
#include "fanrelay/readiness.h"
#include "fanrelay/ring.h"
#include "fanrelay/scan.h"
#include "fanrelay/status.h"
#include "fanrelay/status_file.h"
#include "fanrelay/stop.h"

namespace {

// Set once poll has reported the hang-up of standard input while the ring was full: the
// writer has gone, and what it left in the pipe is all there will be. With input_done, the
// whole of the input's state.
bool writer_gone;

// Whether the last read filled its request, with no wait since: input most likely waits, so
// the next read asks no FIONREAD first. A read that comes up short has most likely emptied
// the pipe, and poll is asked before the next.
bool input_flowing;

// A logger that has held back the input this long is named, and named again this often
// while it goes on doing so.
constexpr double STALL_SECONDS = 30;
constexpr double STALL_REPEAT_SECONDS = 300;

// The descriptors of one poll, and the output each one belongs to (none for self_pipe and
// standard input). Grown as loggers are added; never shrunk.
pollfd *watched;
output **watched_output;
size_t watched_room;

bool make_room(size_t n) {
  if (n <= watched_room) return true;
  size_t room = n < 64 ? 64 : n * 2;
  pollfd *fds = static_cast<pollfd *>(realloc(watched, room * sizeof *fds));
  if (fds != nullptr) watched = fds;
  output **owners = static_cast<output **>(realloc(watched_output, room * sizeof *owners));
  if (owners != nullptr) watched_output = owners;
  if (fds == nullptr || owners == nullptr) return false;
  watched_room = room;
  return true;
}

// Whether no more input can come: it has ended, or its writer has gone and what is left in
// the pipe waits only for room in the ring.
bool input_over() { return input_done || writer_gone; }

input_state input_now() {
  if (input_done) return input_state::ended;
  return writer_gone ? input_state::hung_up : input_state::open;
}

// poll's timeout in milliseconds until a moment, at least one, or -1 for none.
int timeout_until(double when, double now) {
  if (when < 0) return -1;
  return when <= now ? 0 : static_cast<int>((when - now) * 1000) + 1;
}

// Names each logger that holds back the input: the ring is full and it is the furthest
// behind, however the writer upstream waits. Nothing is dropped for it while input flows;
// the operator is told once it has lasted STALL_SECONDS, and again every
// STALL_REPEAT_SECONDS while it lasts. The result is poll's timeout until the next line due.
int watch_stalls() {
  if (input_over() || ring_free() != 0) return -1;
  double now = now_seconds();
  double first = -1;
  for (output *o = outputs; o != nullptr; o = o->link) {
    // A lossy output beside a lossless one at the tail holds nothing back.
    if (!owed_bytes(o) || o->pos.send_pos != ring_tail || o->lossy) continue;
    stall_watch &w = o->watch;
    if (!w.stalled_since.set) w.stalled_since = {true, now};
    bool said = w.stall_said.set ? once_every(&w.stall_said, STALL_REPEAT_SECONDS, now)
                                 : w.stalled_since.at + STALL_SECONDS <= now;
    if (said) {
      err_name("Reader stalled, holding back input: ", o->name);
      w.stall_said = {true, now};
    }
    double due = w.stall_said.set ? w.stall_said.at + STALL_REPEAT_SECONDS
                                  : w.stalled_since.at + STALL_SECONDS;
    if (first < 0 || due < first) first = due;
  }
  return timeout_until(first, now);
}

// Starts o's deadline again from now, noting what its pipe holds.
void start_deadline(output *o, double now) {
  o->watch.deadline_from = {true, now};
  o->watch.held_known = pipe_held(o->pipe_fd, &o->watch.held_then);
}

// An output took bytes: whatever stall it was in is over.
void made_progress(output *o) {
  if (o->watch.stall_said.set) err_name("Reader resumed: ", o->name);
  o->watch.stalled_since = {};
  o->watch.stall_said = {};
  if (input_over()) start_deadline(o, now_seconds());
}

// Gives up on an output whose logger reads nothing: the ring no longer waits for it. Its pipe
// is set aside, not closed, so that its logger still has the drain before the stop to read
// what the pipe holds; its logger is stopped with the others. A lossy output, given up once
// the lossy loggers' budget is spent, loses what remains for it as one more gap, whose marker
// is never written; the drain names it if its pipe still holds bytes.
void give_up_output(output *o) {
  if (o->lossy) {
    drop_pending(o);
  } else {
    err_name("Giving up on stalled reader ", o->name);
  }
  keep_for_drain(o, set_pipe_aside(o));
  recompute_tail();
  skip_lossy();
}

// Once no more input can come, a logger that reads nothing for RESCAN_SECONDS while bytes
// wait for it is given up, so that it cannot keep the others from being delivered and
// stopped. Its deadline runs from when bytes began to wait for it, and starts again whenever
// it takes bytes or reads from its pipe: a pipe takes a write only once a whole page of it
// has been read, which a slow logger may take longer than the deadline to do. A lossy logger
// has no deadline of its own: while input is still read (its writer gone) it holds nothing
// back, being skipped, and once reading has ended it is written what it is owed until the
// lossy loggers' budget is spent, then given up. The result is poll's timeout in
// milliseconds: -1 while input flows or nothing waits, 0 when an output was given up (the
// ring may have emptied: the loop looks again at once).
int give_up_stalled() {
  if (!input_over()) return -1;
  double now = now_seconds();
  double first = -1;
  bool gave_up = false;
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (!owed_bytes(o)) {
      o->watch.deadline_from = {};  // nothing waits for it: no deadline runs
      continue;
    }
    if (o->lossy) {
      if (!input_done) continue;
      if (lossy_budget_over(now)) {
        give_up_output(o);
        gave_up = true;
        continue;
      }
      if (first < 0 || lossy_budget_end() < first) first = lossy_budget_end();
      continue;
    }
    if (!o->watch.deadline_from.set) start_deadline(o, now);
    if (o->watch.deadline_from.at + RESCAN_SECONDS <= now) {
      int held;
      if (!pipe_held(o->pipe_fd, &held) || !o->watch.held_known || held >= o->watch.held_then) {
        give_up_output(o);
        gave_up = true;
        continue;
      }
      start_deadline(o, now);  // it reads, slowly
    }
    double deadline = o->watch.deadline_from.at + RESCAN_SECONDS;
    if (first < 0 || deadline < first) first = deadline;
  }
  if (gave_up) return 0;
  return timeout_until(first, now);
}

// From the moment reading ends, or the writer is seen to have gone, the deadline of every
// output that bytes wait for runs.
void start_deadlines() {
  double now = now_seconds();
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (owed_bytes(o)) {
      start_deadline(o, now);
    } else {
      o->watch.deadline_from = {};
    }
  }
}

void input_ended() {
  tell_stopping();
  restore_input_flags();
  start_lossy_budget(now_seconds());
  if (!writer_gone) start_deadlines();
}

// The writer has gone while the ring was full: what it left is read as room comes, and a
// logger that takes nothing more is given up as after the end of input.
void input_hangs_up() {
  writer_gone = true;
  start_deadlines();
}

// Acts on the events that signals have raised, in this order: the stop, the rescan, the
// status report. After a rescan or for the report, the status file is rewritten from the same
// gathering of the counts as the report, so that the two agree.
void service_events() {
  bool was_reading = !input_done;
  read_events();
  if (take_event(event::stop)) stop_reading();
  bool rescanned = take_event(event::rescan);
  if (rescanned) {
    scan_loggers();
    alarm(RESCAN_SECONDS);
  }
  bool asked = take_event(event::status);
  if (rescanned || asked) {
    relay_counts counts = gather_counts(input_now());
    if (asked) report_status(counts);
    rewrite_status_file(counts);
  }
  if (was_reading && input_done) input_ended();
}

// One read and one pass of writes that need no wait. Tells whether any byte moved.
bool move_bytes(bool *input_readable) {
  bool moved = false;
  if (!input_done && *input_readable && ring_free() != 0) {
    uint32_t asked;
    ssize_t n = tee_and_read(input_flowing, &asked);
    if (input_done) {
      // A read error ends the reading as the end of the input does, but is said.
      if (input_error() != 0) err_arg("Could not read standard input: ", strerror(input_error()));
      input_ended();
      moved = true;
    } else {
      input_flowing = n >= static_cast<ssize_t>(asked);
      if (!input_flowing) *input_readable = false;
      moved = n > 0;
    }
  }
  if (send_outputs()) {
    moved = true;
    for (output *o = outputs; o != nullptr; o = o->link) {
      if (take_progress(o)) made_progress(o);
    }
  }
  return moved;
}

// Marks writable every output from first on that bytes wait for: those that the poll arrays
// had no room to watch are tried after each wait instead, or they would hold the ring for ever.
void try_unwatched(output *first) {
  for (output *o = first; o != nullptr; o = o->link) {
    if (owed_bytes(o)) mark_writable(o);
  }
}

// Waits until something can move: an event, input, or room in a pipe that refused bytes.
void wait_for_work(bool *input_readable) {
  size_t count = 1;
  for (output *o = outputs; o != nullptr; o = o->link) count++;
  int timeout = give_up_stalled();
  if (timeout == 0) return;
  int stall = watch_stalls();
  if (stall >= 0 && (timeout < 0 || stall < timeout)) timeout = stall;
  int look = readiness_timeout();
  if (look >= 0 && (timeout < 0 || look < timeout)) timeout = look;
  // Without room to watch every pipe, look again now and then instead.
  bool all = make_room(count + 1);
  if (!all) timeout = timeout < 0 || timeout > 100 ? 100 : timeout;
  if (watched_room == 0) {
    poll(nullptr, 0, timeout);
    *input_readable = true;
    try_unwatched(outputs);
    return;
  }

  nfds_t n = 0;
  watched[n] = {event_fd(), POLLIN, 0};
  watched_output[n++] = nullptr;
  // While the ring is full, standard input is watched for its hang-up alone (poll reports
  // it unasked), so that a writer who has gone is noticed; once noticed, it is not watched
  // again until there is room, or poll would report it at once for ever.
  bool input_watched = !input_done && ring_free() != 0;
  bool hang_up_watched = !input_done && !writer_gone && ring_free() == 0;
  if (input_watched || hang_up_watched) {
    // Descriptor 0, also where the input is read through an open file of our own on the same
    // pipe: the kernel reports a FIFO's hang-up only to an open file made while a writer had
    // it open, or before any writer came, and ours may have been made after the last writer
    // left. What is ready to be read is the same through both.
    watched[n] = {0, static_cast<short>(input_watched ? POLLIN : 0), 0};
    watched_output[n++] = nullptr;
  }
  output *o = outputs;
  for (; o != nullptr && n < watched_room; o = o->link) {
    if (!owed_bytes(o) || !o->pos.known_full) continue;
    watched[n] = {o->pipe_fd, POLLOUT, 0};
    watched_output[n++] = o;
  }

  int ready = poll(watched, n, timeout);
  try_unwatched(o);  // before an event can drop outputs
  if (ready <= 0) return;
  if (input_watched && watched[1].revents != 0) *input_readable = true;
  if (hang_up_watched && (watched[1].revents & (POLLHUP | POLLERR)) != 0) input_hangs_up();
  // An event may drop outputs: their entries are not looked at then.
  if (watched[0].revents != 0) {
    service_events();
    return;
  }
  for (nfds_t i = input_watched || hang_up_watched ? 2 : 1; i < n; i++) {
    if (watched[i].revents != 0) mark_writable(watched_output[i]);
  }
}

}  // namespace

void run_loop() {
  bool input_readable = true;
  for (;;) {
    if (events_waiting()) {
      service_events();
      continue;
    }
    report_drops();
    check_readiness();
    if (input_done) {
      end_last_line();
      if (ring_head == ring_tail && last_line_ended() && !marker_owed()) return;
    }
    if (!move_bytes(&input_readable)) wait_for_work(&input_readable);
  }
}
