// The start of a logger (loggers.cpp).
#pragma once

#include "fanrelay/output.h"

void start_logger(output *o);
