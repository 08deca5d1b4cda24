// The rule of a path that another user may change, for a program run as root and as another.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fanrelay/another.h"

namespace {

struct rule_row {
  uid_t owner;
  gid_t group;
  mode_t mode;
  uid_t uid;  // the program's effective user and group
  gid_t gid;
  bool anothers;
};

// From logrotate's "insecure permissions" and the examples of the man page: root's and our
// own paths with the usual modes pass, a group-writable path passes when its group is root's
// or ours; any other owner, any world-writable path, and a path writable by another group are
// another's. The sticky bit, the read and the execute bits change nothing.
const rule_row RULE_ROWS[] = {
    {0, 0, 0755, 0, 0, false},
    {0, 0, 0775, 0, 0, false},
    {0, 0, 0700, 0, 0, false},
    {0, 0, 0777, 0, 0, true},
    {0, 0, 01777, 0, 0, true},
    {0, 0, 0757, 0, 0, true},
    {0, 100, 0775, 0, 0, true},
    {0, 100, 0755, 0, 0, false},
    {0, 100, 02755, 0, 0, false},
    {1000, 0, 0755, 0, 0, true},
    {1000, 1000, 0700, 0, 0, true},
    // run as user 1000, group 1000
    {1000, 1000, 0755, 1000, 1000, false},
    {1000, 1000, 0775, 1000, 1000, false},
    {1000, 100, 0775, 1000, 1000, true},
    {0, 1000, 0775, 1000, 1000, false},
    {0, 0, 0775, 1000, 1000, false},
    {1000, 1000, 0777, 1000, 1000, true},
    {2000, 1000, 0755, 1000, 1000, true},
    {0, 0, 0755, 1000, 1000, false},
};

TEST(AnotherTest, Rule) {
  for (const rule_row &row : RULE_ROWS) {
    struct stat st = {};
    st.st_uid = row.owner;
    st.st_gid = row.group;
    st.st_mode = S_IFDIR | row.mode;
    EXPECT_EQ(anothers_for(st, row.uid, row.gid), row.anothers)
        << "owner " << row.owner << " group " << row.group << " mode " << std::oct << row.mode
        << std::dec << " for " << row.uid << ":" << row.gid;
  }
}

}  // namespace
