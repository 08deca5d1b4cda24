// The groups that fanrelay finds under a supervisor and ends itself; the descriptor limit its
// children get.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/processes.h"

namespace {

// A child in a session (and so a process group) of its own, as s6-supervise's service is;
// waits until it leads its group.
pid_t child_in_own_session() {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    for (;;) pause();
  }
  for (int i = 0; i < 5000 && pid > 0 && getpgid(pid) != pid; i++) usleep(1000);
  return pid;
}

// This process stands for a supervisor: of its two children, the one in a session of its
// own is found (as s6-supervise's service is), the one left in our group is not.
TEST(Processes, FindsTheGroupsOfItsChildren) {
  pid_t own = child_in_own_session();
  ASSERT_GT(own, 0);
  pid_t shared = fork();
  ASSERT_NE(shared, -1);
  if (shared == 0) {
    pause();
    _exit(0);
  }
  pid_t groups[4];
  size_t count = service_groups(getpid(), groups, 4);
  EXPECT_EQ(count, 1u);
  if (count == 1) {
    EXPECT_EQ(groups[0], own);
  }
  EXPECT_EQ(service_groups(getpid(), groups, 0), 0u);
  kill(own, SIGKILL);
  kill(shared, SIGKILL);
  waitpid(own, nullptr, 0);
  waitpid(shared, nullptr, 0);
  // A process that has gone has no children to find.
  EXPECT_EQ(service_groups(own, groups, 4), 0u);
}

// A supervisor ended directly takes its service's own group with it: TERM first, and KILL
// for what is still there when its grace has passed.
TEST(Processes, EndsTheSupervisorsGroupAndItsServicesGroups) {
  // The service, orphaned when its supervisor dies, comes to us to be collected.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t supervisor = fork();
  ASSERT_NE(supervisor, -1);
  if (supervisor == 0) {
    // Both ignore TERM.
    setpgid(0, 0);
    signal(SIGTERM, SIG_IGN);
    if (child_in_own_session() <= 0) _exit(1);
    for (;;) pause();
  }
  setpgid(supervisor, supervisor);
  pid_t services[SERVICE_GROUPS_MAX];
  size_t count = 0;
  for (int i = 0; i < 5000 && count == 0; i++) {
    count = service_groups(supervisor, services, SERVICE_GROUPS_MAX);
    if (count == 0) usleep(1000);
  }
  ASSERT_EQ(count, 1u);
  end_logger_groups(supervisor);
  EXPECT_EQ(ended_groups_left(), 2u);
  // Still there within their grace, killed after it.
  check_ended_groups(3600);
  EXPECT_EQ(ended_groups_left(), 2u);
  EXPECT_EQ(kill(-services[0], 0), 0);
  check_ended_groups(0);
  EXPECT_EQ(ended_groups_left(), 0u);
  int status;
  ASSERT_TRUE(wait_child(supervisor, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(wait_child(services[0], &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The exits fanrelay caused are known once, until they are collected.
TEST(Processes, ExpectedExitsAreForgottenOnceCollected) {
  expect_exit(12345);
  EXPECT_FALSE(ended_by_us(54321));
  EXPECT_TRUE(ended_by_us(12345));
  EXPECT_FALSE(ended_by_us(12345));
}

}  // namespace

// The soft descriptor limit is raised to the hard one, and a child of fork_child gets back
// the one it was started with (a child, so that this test's own limit is left alone).
TEST(Processes, RaisesTheDescriptorLimitAndGivesChildrenTheStartOne) {
  pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    rlimit start = {};
    if (getrlimit(RLIMIT_NOFILE, &start) != 0 || start.rlim_max < 64) _exit(10);
    start.rlim_cur = start.rlim_max / 2;
    if (setrlimit(RLIMIT_NOFILE, &start) != 0) _exit(11);
    raise_descriptor_limit();
    rlimit now = {};
    getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur != start.rlim_max || now.rlim_max != start.rlim_max) _exit(12);
    pid_t child = fork_child();
    if (child == 0) {
      getrlimit(RLIMIT_NOFILE, &now);
      _exit(now.rlim_cur == start.rlim_cur && now.rlim_max == start.rlim_max ? 0 : 13);
    }
    int status = 0;
    if (child < 0 || !wait_child(child, &status)) _exit(14);
    getrlimit(RLIMIT_NOFILE, &now);  // the parent keeps the raised one
    if (now.rlim_cur != start.rlim_max) _exit(15);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
