#pragma once

// What a program makes for its work (part files, download folders) carries
// its maker: the process number and the process's start time, "PID-START" in
// the name. A later start clears what a maker that no longer runs left, and
// never what a running one holds.

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace kvnplatform
{

// This process's mark, "PID-START" (START: clock ticks after boot).
std::string OwnProcessMark();

// Reads a mark at pos in text: "PID-START", or a bare "PID" (start 0: not
// known) when no "-START" follows; pos moves past it. False when no number
// is there.
bool ReadProcessMark(const std::string& text, std::size_t& pos, pid_t& pid, unsigned long long& start);

// Whether the maker may still run: a process of that number runs and, when
// the start is known, started then. A process that cannot be looked at
// counts as running.
bool MakerMayRun(pid_t pid, unsigned long long start);

// Removes the entry name of the folder open at dirfd, a folder with all it
// holds, without following a link. True when it is gone.
bool RemoveEntryAt(int dirfd, const std::string& name);

} // namespace kvnplatform
