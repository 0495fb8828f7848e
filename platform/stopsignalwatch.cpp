#include "platform/stopsignalwatch.h"

#include "platform/stopsignals.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <utility>

namespace kvnplatform
{
namespace
{

class WakeHandler : public wxEventLoopSourceHandler
{
public:
    void OnReadWaiting() override;
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}
};

// On the event loop only.
WakeHandler g_handler;
// Not destroyed with the program's statics, after the toolkit is gone.
wxEventLoopSource* g_source = nullptr;
std::function<void(int)> g_onStop;

void RemoveWatch()
{
    delete g_source;
    g_source = nullptr;
}

void WakeHandler::OnReadWaiting()
{
    // The pipe stays readable: the watch goes at once, and the call comes on
    // the loop's next turn, outside the toolkit's dispatch of the watch.
    RemoveWatch();
    std::function<void(int)> onStop = std::move(g_onStop);
    g_onStop = nullptr;
    if (onStop && wxTheApp)
        wxTheApp->CallAfter([onStop] { onStop(stopsignals::First()); });
}

} // namespace

bool CallOnStopFromEventLoop(std::function<void(int)> onStop)
{
    if (!stopsignals::Install())
        return false;
    RemoveWatch();
    g_onStop = std::move(onStop);
    g_source = (wxEventLoopBase::AddSourceForFD(stopsignals::WakeFd(), &g_handler, wxEVENT_SOURCE_INPUT));
    return g_source != nullptr;
}

void StopCallingFromEventLoop()
{
    RemoveWatch();
    g_onStop = nullptr;
}

} // namespace kvnplatform
