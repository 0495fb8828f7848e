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

// False with error set when the library or the configuration cannot be used.
bool ReadCurrentServer(CurrentServer& server, std::string& error);
bool WriteCurrentServer(const CurrentServer& server, std::string& error);

} // namespace wiaapp

// The library's entry points (C linkage, looked up by name).
extern "C"
{
    typedef int (*KvnWiaAppReadCurrentServerFn)(char* text, unsigned long size);
    typedef int (*KvnWiaAppWriteCurrentServerFn)(const char* ip, const char* name, const char* model);
}
