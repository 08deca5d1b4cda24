// Paths another user may change (another.cpp): the served directory, and each logger's
// directory, run and finish, looked at before fanrelay starts what they hold.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether a path with this status (through links) is another's for a program whose effective
// user and group are uid and gid; is_anothers asks it for fanrelay's own.
bool anothers_for(const struct stat &st, uid_t uid, gid_t gid);
bool is_anothers(const struct stat &st);

// At start, once in the served directory (given: the argument, or null for none): whether it
// is trusted; when it is another's, that is said and fanrelay is to exit.
bool served_directory_trusted_at_start(const char *given);
// Whether a logger may be started from the served directory now; when it is another's, that
// is said at most once a minute.
bool served_directory_trusted();
// The text of the line that refuses to start the logger in dir ("name", or "." from inside
// it) because its directory, its run, or its finish (where the suite runs one) is another's;
// null when none is.
const char *logger_refusal(const char *dir);
