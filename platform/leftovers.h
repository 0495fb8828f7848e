#pragma once

// What a program makes for its work (part files, download folders) carries
// its maker: the process number and the process's start time, "PID-START" in
// the name. A later start clears what a maker that no longer runs left, and
// never what a running one holds.

#include <cstddef>
#include <functional>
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

// Removes the regular files of the folder whose makers have ended. markAt
// gives, for a name, where its maker begins: "PID-START-N" (or an older
// "PID-N") up to the name's end; npos for a name that is not one of them.
// The number of files removed; names each one to removed when given.
int RemoveFilesOfEndedMakers(const std::string& folder,
                             const std::function<std::size_t(const std::string&)>& markAt,
                             const std::function<void(const std::string&)>& removed = nullptr);

// Makes in parent a folder of this process's own, prefix + "PID-START-N"
// (mode 0700, N the first counter free). Its path; empty when none could be
// made.
std::string MakeFolderOfOwnProcess(const std::string& parent, const std::string& prefix);

// Removes from parent the folders prefix + "PID-START-N" (or an older
// "PID-N") whose makers have ended, with all they hold: only this user's own
// folders, never a link. The number of folders removed.
int RemoveFoldersOfEndedMakers(const std::string& parent, const std::string& prefix);

// A part file beside a file being written, until the bytes are whole:
// ".NAME.part-PID-START-N", this process's mark and a counter of the caller's.
std::string PartFileNameFor(const std::string& name, unsigned counter);
// Where the maker begins in a part file's name; npos for any other name.
std::size_t PartFileMarkAt(const std::string& name);

// Removes the entry name of the folder open at dirfd, a folder with all it
// holds, without following a link. True when it is gone.
bool RemoveEntryAt(int dirfd, const std::string& name);

} // namespace kvnplatform
