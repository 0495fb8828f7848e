#pragma once

// The service manager: installed services, their start and their state.
//
// Each installed service is a record file in the service folder (the
// "Services" folder of the configuration directory): its display name, binary
// path, service type, start type, error control and account. Starting a
// service runs its binary path as a detached process (its own session, its
// parent the system) and records that process; the state of a service is
// whether the recorded process still lives and is still that program.
// Stopping sends it SIGTERM and waits a bounded time for it to end.
//
// The calls, their access masks, states and error codes follow the service
// control manager the suite was written against; every failing call sets the
// calling thread's last service error.

#include <wx/string.h>

#include <cstdint>
#include <vector>

namespace kvnplatform
{

// Access masks (kept for the record; every opened handle may do everything).
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service type, start type and error control of a record.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 16;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

// States.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

// Controls.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;

// Error codes.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

struct ServiceStatus
{
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t win32ExitCode = 0;
    uint32_t processId = 0; // the service's process while it runs, else 0
};

// What a record holds.
struct ServiceConfig
{
    wxString displayName;
    wxString binaryPathName; // a command line: the program, quoted when it holds spaces, then arguments
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    wxString account; // empty: the system account
};

struct ServiceHandleData;
using SC_HANDLE = ServiceHandleData*;

// The folder that holds the records, with a trailing '/'.
wxString ServiceFolder();

// Why the way to the service folder is not safe to take (a link of the
// user who controls it that leads out of that user's folders, a folder that
// anyone may change...), naming the part and its owner; empty when it is.
wxString ServiceFolderProblem();

// Opens the manager of this machine (machine and database must be empty).
// Fails with ERROR_ACCESS_DENIED when the caller may not write the records,
// or the way to their folder is not safe (ServiceFolderProblem). The folder
// is reached through descriptors once, and its files are named through its
// descriptor by the manager and its services from then on.
SC_HANDLE OpenSCManager(const wxString& machine, const wxString& database, uint32_t access);

// Opens an installed service by name; ERROR_SERVICE_DOES_NOT_EXIST when none.
SC_HANDLE OpenService(SC_HANDLE manager, const wxString& name, uint32_t access);

// Installs a service. The binary path must name its program by an absolute
// path (ERROR_INVALID_PARAMETER otherwise); ERROR_SERVICE_EXISTS when the
// name is taken. An empty account means the system account.
SC_HANDLE CreateService(SC_HANDLE manager, const wxString& name, const wxString& displayName, uint32_t access,
                        uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                        const wxString& binaryPathName, const wxString& account);

// Runs the service's program with the binary path's arguments followed by
// args. Returns once the program has been executed (the service is then
// running) or could not be (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED);
// ERROR_SERVICE_ALREADY_RUNNING when it runs already.
bool StartService(SC_HANDLE service, const std::vector<wxString>& args = {});

bool QueryServiceStatus(SC_HANDLE service, ServiceStatus& status);

// SERVICE_CONTROL_STOP sends the service's process SIGTERM and waits up to
// the stop wait (SetServiceStopWait) for it to end; status then tells
// SERVICE_STOPPED, or SERVICE_STOP_PENDING while it still runs.
// ERROR_SERVICE_NOT_ACTIVE when it does not run. ERROR_ACCESS_DENIED,
// signalling nothing, when the process is not of the one user who may have
// written its run record: a record that another user (or more users than
// one) may write could name any process.
bool ControlService(SC_HANDLE service, uint32_t control, ServiceStatus& status);

// Removes the record and the run record of a service (uninstallers and
// tests). Fails with ERROR_ACCESS_DENIED, removing nothing, while a file
// of the service is in the way (ServiceFileInTheWay) or the run record's
// lock cannot be taken. The run record of a process that still runs stays.
bool DeleteService(SC_HANDLE service);

// The first of a service's files (its record, its run record, the run
// record's lock file) that is there but is no regular file: a folder, a link or a special file put in its
// place. The manager made no such file and does not remove it. Empty when
// there is none.
wxString ServiceFileInTheWay(SC_HANDLE service);

bool QueryServiceConfig(SC_HANDLE service, ServiceConfig& config);

bool CloseServiceHandle(SC_HANDLE handle);

// The error of the calling thread's last failing service call.
uint32_t GetLastServiceError();

// How long ControlService waits for a stopping service; 2000 ms by default.
void SetServiceStopWait(int milliseconds);

// Splits a command line into words: double quotes group, a backslash escapes
// a quote or a backslash inside quotes. Exposed for tests.
std::vector<wxString> SplitCommandLine(const wxString& commandLine);

} // namespace kvnplatform
