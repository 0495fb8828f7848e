/*
 * Hands the module's numbered event and command texts to the platform's string registry, keyed by
 * the module handle. DllMain does this on process attach, before its first trace line, and
 * withdraws the strings again on detach.
 */
#include "wiadriver/wiadriverstrings.h"

#include "platform/com/stringtable.h"

namespace
{

// Ids pair a short name with its description, usually as neighbours: 204 is described by 205. The
// power events differ, with both names first, so 212 goes with 214 and 213 with 215.
const StringResource kStrings[] = {
    {200, L"Device connected"},
    {201, L"Device disconnected"},
    {202, L"The scanner server is connected"},
    {203, L"The scanner server is disconnected"},
    {204, L"Synchronize"},
    {205, L"Rebuilds the scanner's item tree"},
    {206, L"Scan"},
    {207, L"A scan was started at the copier"},
    {208, L"Build device tree"},
    {209, L"Builds the scanner's item tree"},
    {210, L"Delete device tree"},
    {211, L"Deletes the scanner's item tree"},
    {212, L"Power suspend"},
    {213, L"Power resume"},
    {214, L"The computer is going to sleep"},
    {215, L"The computer woke up"},
    {216, L"Tree updated"},
    {217, L"The scanner's item tree was rebuilt"},
    {218, L"Start feeder"},
    {219, L"Starts the document feeder"},
    {220, L"Stop feeder"},
    {221, L"Stops the document feeder"},
    {222, L"Device not ready"},
    {223, L"The scanner is not ready"},
    {224, L"Device ready"},
    {225, L"The scanner is ready"},
    {226, L"Flatbed lid open"},
    {227, L"The flatbed lid was opened"},
    {228, L"Flatbed lid closed"},
    {229, L"The flatbed lid was closed"},
    {230, L"Feeder loaded"},
    {231, L"Paper was put in the feeder"},
    {232, L"Feeder emptied"},
    {233, L"The feeder ran out of paper"},
    {234, L"Cover open"},
    {235, L"A cover of the scanner was opened"},
    {236, L"Cover closed"},
    {237, L"A cover of the scanner was closed"},
};

} // namespace

void RegisterDriverStrings(HINSTANCE module)
{
    // The count comes from the array itself, so a new row needs no other change here.
    RegisterModuleStrings(module, kStrings, sizeof(kStrings) / sizeof(kStrings[0]));
}
