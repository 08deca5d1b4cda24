// Lossy loggers (lossy.cpp): the file "lossy" that marks one, the larger pipe it gets and the
// count of such pipes, and the lines on standard error about the gaps in its stream. The skip
// itself and the marker lines are the delivery unit's (ring.h).
#pragma once

#include "fanrelay/output.h"

// Looks at an output's directory for the file "lossy", at every scan.
void note_lossy(output *o);
// An enlarged pipe counts against the most there may be for as long as it is open, also while
// it is set aside for the drain. Those that the delivery unit has closed (their reader had
// gone) count no more from the start of each scan, before any pipe is enlarged.
void forget_closed_pipes();
// An output's record is dropped: its enlarged pipe counts no more.
void forget_pipe(output *o);
// How many enlarged pipes count now.
int enlarged_pipe_count();
// Says what has become of the gaps since the last look, each kind of line at most once a
// minute per logger.
void report_drops();
// At the end of input or the stop: every open gap's marker, and every gap not yet named.
void finish_drops();
// A record that the scan drops has no end of its own: every gap not yet named is named now.
void name_gaps_at_drop(output *o);

// From the end of reading, the lossy loggers together are waited for LOSSY_STOP_SECONDS: the
// loop's writing of what they are owed and the drain before the stop share that one budget,
// so that no lossy logger holds back the stop of the others past it. Started once, when
// reading ends.
void start_lossy_budget(double now);
// When the budget ends; -1 while reading goes on.
double lossy_budget_end();
bool lossy_budget_over(double now);
