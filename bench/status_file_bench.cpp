// status_file_bench LOGGERS FORM REWRITES: the cost of one rewrite of fanrelay's status file
// with LOGGERS logger records, FORM "prom" (metrics.prom) or "text" (status), in a new
// directory under /tmp: REWRITES rewrites, then the CPU time and the wall-clock time of one
// in microseconds, and the file's size in bytes. The rewrite is fanrelay's own
// (status_file.cpp over the counts of status.cpp), on records made as the scan makes them.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "fanrelay/ring.h"
#include "fanrelay/status_file.h"

static double seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: status_file_bench LOGGERS prom|text REWRITES\n");
    return 2;
  }
  long loggers = atol(argv[1]);
  bool prom = strcmp(argv[2], "prom") == 0;
  long rewrites = atol(argv[3]);
  char dir[] = "/tmp/status_file_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  // Counts of a busy service: every logger has taken some hundred megabytes, a tenth are lossy.
  bytes_read = 987654321;
  for (long i = 1; i <= loggers; i++) {
    char name[32];
    snprintf(name, sizeof name, "l%ld", i);
    output *o = new_output(name, {0, static_cast<uint64_t>(i)});
    if (o == nullptr) return 1;
    o->accounts.taken = bytes_read - static_cast<uint64_t>(i) * 1000;
    o->accounts.dropped = i % 10 == 0 ? static_cast<uint64_t>(i) * 1000 : 0;
    o->gap.begun = i % 10 == 0 ? 3 : 0;
    o->lossy = i % 10 == 0;
  }
  const char *name = prom ? "metrics.prom" : "status";
  choose_status_file(name);
  rewrite_status_file(gather_counts(input_state::open));  // the first, which creates the file
  double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
  double wall = seconds(CLOCK_MONOTONIC);
  for (long i = 0; i < rewrites; i++) rewrite_status_file(gather_counts(input_state::open));
  cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  wall = seconds(CLOCK_MONOTONIC) - wall;
  struct stat st;
  long size = stat(name, &st) == 0 ? static_cast<long>(st.st_size) : -1;
  printf("%.1f %.1f %ld\n", cpu * 1e6 / static_cast<double>(rewrites),
         wall * 1e6 / static_cast<double>(rewrites), size);
  if (unlink(name) != 0 || chdir("/") != 0 || rmdir(dir) != 0) perror(dir);
  return 0;
}
