#pragma once

// Reading one entry of a job listing: the job's name, its format and its
// page count, as the listing gives them. The listing comes from the server
// and is trusted in nothing: a page count no job can have gives none.

#include <velkora/velkora.h>

struct KnownJob;

// Reads one job listing entry.
void ParseJobAttributes(const VelkoraAttributes& attributes, KnownJob& job);
