// Lossy loggers (lossy.cpp): the file "lossy" that marks one, the larger pipe it gets and the
// count of such pipes, and the lines on standard error about the gaps in its stream. The skip
// itself and the marker lines are the delivery unit's (ring.h).
#pragma once

#include "fanrelay/output.h"

// Looks at an output's directory for the file "lossy", at every scan.
void note_lossy(output *o);
// The enlarged pipes that the delivery unit has closed (their reader had gone) count no more;
// at the start of each scan, before any pipe is enlarged.
void forget_closed_pipes();
// An output's pipe is set aside or its record dropped: an enlarged pipe counts no more.
void forget_pipe(output *o);
// Says what has become of the gaps since the last look, each kind of line at most once a
// minute per logger.
void report_drops();
// At the end of input or the stop: every open gap's marker, and every gap not yet named.
void finish_drops();
