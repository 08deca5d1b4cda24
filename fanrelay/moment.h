// A moment on the monotonic clock that may not have come: "never" is a state of its own, not
// a time of 0.
#pragma once

struct moment {
  bool set;
  double at;
};
