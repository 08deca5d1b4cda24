// decstamp's parse and format steps: leading decimal seconds[.fraction] become a label.
#pragma once

#include <cstddef>

// Reads the decimal seconds and fraction at the start of a piece; always finds a stamp
// (zeros when the piece does not begin with a digit or ".").
bool parse_decimal(const char *piece, size_t len, size_t *rest);

// Writes the LABEL_LENGTH characters of the label of line_stamp, in lower case.
size_t format_label(char *out);
