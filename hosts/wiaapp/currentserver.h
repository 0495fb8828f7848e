#pragma once

// The configuration's current server for kvnwiaapp, through a library of its
// own (libkvnwiaappconfig.so) that the program loads only when it needs the
// configuration: the data source and its toolkit would otherwise be loaded
// at every start of the program.

#include <string>

namespace wiaapp
{

struct CurrentServer
{
    std::string ip;
    std::string name;
    std::string model;
};

// The longest "ip<TAB>name<TAB>model" line that can be read back, with its end.
constexpr unsigned long kCurrentServerTextSize = 4096;

// What the library's write answers.
enum WriteResult : int
{
    kWritten = 0,
    kNotWritten = 1,        // the file could not be written, or did not read back the same
    kNotAnAddress = 2,      // the address is not four dotted numbers from 0 to 255
    kNameNotValid = 3,      // the name or model is not UTF-8 text without control characters
    kTooLong = 4,           // the entry would not fit kCurrentServerTextSize
    kWrittenOverDamage = 5, // written, where the file was damaged: a copy of it is kept aside
};

// What the library's read answers.
enum ReadResult : int
{
    kRead = 0,
    kReadTooLong = 1, // the entry does not fit the text given
    kDamaged = 2,     // the file cannot be read: the text says why; it is left as it is
};

// False with error set when the library or the configuration cannot be used,
// or the configuration file cannot be read (it is then left as it is).
bool ReadCurrentServer(CurrentServer& server, std::string& error);
// As above; damaged tells a configuration file that cannot be read from a
// library that cannot be used.
bool ReadCurrentServer(CurrentServer& server, std::string& error, bool& damaged);
// Stores the entry only when it is valid and reads back the same; the
// previous entry stays otherwise. A file found damaged is kept aside before
// it is replaced: damage then says so, and where the copy is.
bool WriteCurrentServer(const CurrentServer& server, std::string& error, std::string& damage);

} // namespace wiaapp

// The library's entry points (C linkage, looked up by name).
extern "C"
{
    // A wiaapp::ReadResult.
    typedef int (*KvnWiaAppReadCurrentServerFn)(char* text, unsigned long size);
    // A wiaapp::WriteResult; message, when there is one, says what went wrong
    // or what was found damaged.
    typedef int (*KvnWiaAppWriteCurrentServerFn)(const char* ip, const char* name, const char* model,
                                                 char* message, unsigned long size);
}
