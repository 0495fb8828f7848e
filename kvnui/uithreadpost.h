#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "kvnui/kvnuiapi.h"

class wxEvtHandler;

// Carries work from a worker thread to a window's (the UI) thread, and only
// while the window lives.
//
// The window holds one UiThreadPost and calls Revoke() first in its
// destructor. Slots connected to data-source signals capture a UiPoster (a
// copy of the token, never the window's members), copy their arguments into
// the posted work and call Post: after Revoke nothing is queued, and nothing
// already queued runs.
class KVNUI_API UiPoster
{
public:
    // Safe from any thread. Queues work on the owner; false (and the work is
    // dropped) when the owner is gone or the application is shutting down.
    bool Post(std::function<void()> work) const;
    bool IsAlive() const;

private:
    friend class UiThreadPost;
    struct Token
    {
        std::mutex mutex;
        wxEvtHandler* owner = nullptr;
    };
    explicit UiPoster(std::shared_ptr<Token> token);

    std::shared_ptr<Token> m_pToken;
};

class KVNUI_API UiThreadPost
{
public:
    explicit UiThreadPost(wxEvtHandler* owner);
    // Revokes.
    ~UiThreadPost();
    UiThreadPost(const UiThreadPost&) = delete;
    UiThreadPost& operator=(const UiThreadPost&) = delete;

    UiPoster GetPoster() const { return UiPoster(m_pToken); }
    // After this returns no further work is queued or runs; a Post that is
    // queueing at this moment finishes first.
    void Revoke();

private:
    std::shared_ptr<UiPoster::Token> m_pToken;
};
