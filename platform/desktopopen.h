#pragma once

// Opening a folder or a page with the desktop's default application (the
// file manager, the browser). The opener runs as "xdg-open <target>" from an
// argument vector, never through a shell, and is not waited for.
//
// Tests install an observer: it then sees every request and nothing is
// launched. The observer is one per process, shared by every library that
// links this layer. A test that runs a program of the suite as a child
// process sets KVN_DESKTOP_OPEN_LOG to a file instead: each request is then
// appended to it as one line and nothing is launched.

#include <wx/string.h>

#include <functional>
#include <mutex>

namespace kvnplatform
{

// Starts the default application for target: a local path or an address such
// as "https://host/page". False when the target is empty, starts with '-'
// (the opener would take it for an option) or the opener cannot be started.
bool OpenWithDesktop(const wxString& target);

// The observer's answer is OpenWithDesktop's result. An empty function
// removes it.
void SetDesktopOpenObserver(std::function<bool(const wxString& target)> observer);

namespace detail
{

struct DesktopOpenHook
{
    std::mutex lock;
    std::function<bool(const wxString&)> observer;
};

// An inline function's static with default visibility is merged by the
// dynamic loader into one object for the whole process.
__attribute__((visibility("default"))) inline DesktopOpenHook& DesktopOpenHookInstance()
{
    static DesktopOpenHook hook;
    return hook;
}

} // namespace detail

} // namespace kvnplatform
