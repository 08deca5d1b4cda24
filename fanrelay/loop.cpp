// The one main loop: a select over self_pipe, standard input while the ring has room, and
// every logger pipe with bytes pending. It never spins: select has no timeout, and each
// descriptor is watched only while there is work for it.
#include <sys/select.h>

#include "fanrelay/fanrelay.h"

void run_loop() {
  for (;;) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(self_pipe[0], &readable);
    int highest = self_pipe[0];

    if (input_done) {
      end_last_line();
      if (ring_head == ring_tail && last_line_ended()) return;
    } else if (ring_free() != 0) {
      FD_SET(0, &readable);
    }
    // Every pipe_fd is below FD_SETSIZE: start_logger refuses higher ones.
    for (output *o = outputs; o != nullptr; o = o->link) {
      if (o->pipe_fd == -1 || o->send_pos == ring_head) continue;
      FD_SET(o->pipe_fd, &writable);
      if (o->pipe_fd > highest) highest = o->pipe_fd;
    }

    fd_set watched = writable;
    if (select(highest + 1, &readable, &writable, nullptr, nullptr) == -1) continue;

    // An event is serviced alone: it may change the outputs that the sets were built from.
    if (FD_ISSET(self_pipe[0], &readable)) {
      handle_event();
      continue;
    }
    bool fresh = false;
    if (FD_ISSET(0, &readable)) {
      uint32_t before = ring_head;
      read_input();
      fresh = ring_head != before;
    }
    // An output that had caught up was not watched, and its pipe most likely has room: it is
    // offered the bytes just read at once (the pipe does not block), which saves a select
    // per block. An output whose pipe was watched is written only when reported writable.
    for (output *o = outputs; o != nullptr; o = o->link) {
      if (o->pipe_fd == -1) continue;
      if (FD_ISSET(o->pipe_fd, &writable) || (fresh && !FD_ISSET(o->pipe_fd, &watched))) {
        send_output(o);
      }
    }
  }
}
