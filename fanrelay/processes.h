// Children and the process groups fanrelay ends (processes.cpp).
#pragma once

#include <cstddef>
#include <sys/types.h>

// How many process groups of its own a supervisor may have given its logger are ended with it.
constexpr size_t SERVICE_GROUPS_MAX = 8;

pid_t fork_child();
bool wait_child(pid_t pid, int *status);
bool exited_cleanly(int status, const char *crashed, const char *failed);
int has_exited(pid_t pid);
void pause_briefly();
size_t service_groups(pid_t supervisor, pid_t *groups, size_t room);
void end_one_group(pid_t pgid);
void end_logger_groups(pid_t supervisor);
void check_ended_groups(double grace);
size_t ended_groups_left();
void expect_exit(pid_t pid);
bool ended_by_us(pid_t pid);
