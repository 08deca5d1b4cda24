// One logger directory's record. Its top level names the logger and its supervision; the rest
// lies in parts, each written by the one file that owns its concern. Other files read a part
// through the small questions of its owner's header, never by writing its fields. Every part's
// zero value is its empty state: new_output clears the record, and each owner takes its part
// from there.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "fanrelay/moment.h"

// A directory as the system knows it: its device and its inode number together. An inode
// number alone may be shared by directories on two filesystems (the root of every tmpfs is
// inode 1, of every ext4 filesystem inode 2), so that two logger directories that are mount
// points would be taken for one.
struct directory_id {
  uint64_t device;
  uint64_t inode;
};

inline directory_id directory_of(const struct stat &st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
inline bool same_directory(const directory_id &a, const directory_id &b) {
  return a.inode == b.inode && a.device == b.device;
}

// Where an output stands in the ring, and what its pipe last told (the delivery unit: ring.cpp
// and zero_copy.cpp).
struct ring_position {
  uint32_t send_pos;   // ring index of the next byte to send to it
  bool line_open;      // the last byte written to its pipe did not end a line
  bool known_full;     // its pipe refused the last write: poll must say there is room first
  uint32_t tee_given;  // bytes tee gave it ahead of the read under way
  bool progressed;     // it took bytes since take_progress last asked
};

// What became of its share of the input since its logger was started (the delivery unit): at
// any moment bytes_taken() + bytes_dropped() + behind_input() == bytes_read - read_base.
struct ring_accounts {
  uint64_t read_base;  // bytes_read when its logger was started
  uint64_t taken;      // input bytes written to its pipe
  uint64_t dropped;    // input bytes skipped for it, all gaps together
  bool pipe_gone;      // its pipe was closed or set aside: every byte read since is dropped too
};

// A lossy output's gap in its stream, and what its gaps have come to so far (the delivery
// unit). Each gap is announced in the stream by a marker line.
struct ring_gap {
  bool open;            // bytes were skipped for it, and the marker is still owed
  bool cut_line;        // the open gap began inside a line that it had partly received
  bool dropping_line;   // it landed inside a line: the rest of that line is dropped too
  uint64_t bytes;       // input bytes skipped in the open gap
  uint64_t lines;       // the newlines among them
  uint64_t begun;       // gaps begun so far
  uint64_t closed_bytes;  // bytes of the gaps closed so far (or whose marker was forgone)
};

// What standard error has been told of its gaps, and its pipe's size (lossy.cpp).
struct gap_reports {
  uint64_t gaps_seen;   // of ring_gap::begun, those already looked at
  uint64_t bytes_said;  // of ring_gap::closed_bytes, those already named
  moment fell_said;     // when "Reader fell behind" was last said
  moment caught_said;   // when "Reader caught up" was last said
  bool pipe_enlarged;   // its pipe (also once set aside) was made LOSSY_PIPE_SIZE
};

// The watch over an output that holds the others back (loop.cpp): the stall while input flows,
// the deadline once no more input can come.
struct stall_watch {
  moment stalled_since;   // when it began to hold back a full ring
  moment stall_said;      // when it was last named as stalled
  moment deadline_from;   // when its deadline last started
  bool held_known;        // whether what its pipe held then could be told,
  int held_then;          // and how much: less later is progress too
};

// The pipe kept for the drain before the stop once the loop has given the output up (stop.cpp).
struct drain_pipe {
  bool kept;
  int fd;
};

struct output {
  // The key and the link side by side: the scan walks the records by them for every entry.
  directory_id dir;    // its directory: the key by which scans recognise it
  output *link;        // the next record in outputs
  char *name;          // its directory's entry name, owned by the record: the first it was
                       // read under, kept while it leads to its directory (scan.cpp)
  int seen;            // set by each scan that finds its directory
  pid_t logger_pid;    // its supervisor; 0 when there is none
  int pipe_fd;         // the write end of its logger's pipe; -1 when there is none. Written
                       // by the delivery unit alone (take_pipe, and its closing or setting
                       // aside); the others only read it
  int lossy;           // its directory holds a file "lossy": it is skipped ahead, never waited for
  moment start_reported;  // when a failed start was last reported

  ring_position pos;
  ring_accounts accounts;
  ring_gap gap;
  gap_reports reports;
  stall_watch watch;
  drain_pipe drain;
};

// Whether a pipe set aside for the drain is kept open for o.
inline bool pipe_kept_for_drain(const output *o) { return o->drain.kept; }

// How long an output has held back a full ring, in whole seconds; 0 while it does not. A lossy
// output holds nothing back, whatever it did before it became one, and nor does one without a
// pipe (given up, or its reader gone).
inline long stalled_seconds(const output *o, double now) {
  if (!o->watch.stalled_since.set || o->lossy || o->pipe_fd == -1) return 0;
  return static_cast<long>(now - o->watch.stalled_since.at);
}
