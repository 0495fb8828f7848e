#pragma once

// Reading one entry of a job listing: the job's name, its format and its
// page count, as the listing gives them. The listing comes from the server
// and is trusted in nothing: a page count no job can have gives none, and
// a size is read as the data source reads it (DataFormatter::ReadListedJobSize):
// one that is not from 1 to INT32_MAX bytes gives no size.

#include <velkora/velkora.h>

#include <cstdint>

struct KnownJob;

// Reads the attributes of one job listing entry.
void ParseJobAttributes(const VelkoraAttributes& attributes, KnownJob& job);
// Reads one job listing entry: its attributes, and the size from the entry
// itself when the attributes give none.
void ParseJobEntry(const VelkoraJobEntry& entry, KnownJob& job);

// The bytes a whole job fetched in its format must have; 0 when the listing
// gives no size for that format: the size is of the job's first format, and
// held against a download only in the format both keys that name it agree on
// (DataFormatter::IsListedSizeFormat).
uint64_t ExpectedJobBytes(const KnownJob& job);
