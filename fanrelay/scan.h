// The directory scan (scan.cpp): the only place that creates, drops and frees records.
#pragma once

void scan_loggers();
