// The imaging service for benchmarks of the scanner driver: started on a
// socket in the benchmark's folder, with the bench scanner registered.
#pragma once

#include "bench/support/spawn.h"

#include "hosts/wiaservice/wiadeviceregistry.h"
#include "platform/com/guid.h"

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace kvnbench
{

// Starts the service program and waits (up to 30 s) until it says it is
// ready. Its output and trace go into folder. -1 when it cannot be started.
inline pid_t StartWiaService(const std::string& program, const std::string& folder, const std::string& socket)
{
    const std::string ready = folder + "/ready";
    const pid_t pid =
        Spawn({program, "--socket", socket, "--log", folder + "/trace.log", "--ready-file", ready},
              folder + "/service.out");
    for (int i = 0; pid > 0 && i < 3000 && ::access(ready.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

// The bench scanner "KVN0000" served by the driver library given, without a
// user-interface extension.
inline WiaDeviceRegistration BenchDevice(const std::string& driverLibrary)
{
    WiaDeviceRegistration device{"KVN0000", "Bench Scanner", driverLibrary, {}, {}, GUID_NULL, {}};
    GuidFromString("{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}", device.driverClsid);
    return device;
}

} // namespace kvnbench
