#pragma once

// Carries work from a background thread to a window's (the UI) thread, and
// only while the window lives. The one way the suite's windows take back
// what a worker, a server signal or a discovery thread hands them: the scan
// panel and its pages, the discovery dialogs' controller, the tray icon.
//
// The owner (a window, or any event handler that lives on the UI thread,
// such as a tray icon) holds one UiThreadPost and calls Revoke() first in
// its destructor, before it disconnects anything. Background code captures a
// UiPoster (a copy of the token, never the owner's members), copies its
// arguments into the posted work and calls Post: after Revoke nothing is
// queued, and nothing already queued runs. Posting while the application
// shuts down (no application object) does nothing either.
//
//     m_connection = mailbox->JobSaveSignal.connect(
//         [post = m_post.GetPoster(), this](MailBox::JobSaveEvent event)
//         { post.Post([this, event] { OnJobSaveEvent(event); }); });

#include <functional>
#include <memory>
#include <mutex>

#include "kvnservices/kvnservicesapi.h"

class wxEvtHandler;

class KVNSERVICES_API UiPoster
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

class KVNSERVICES_API UiThreadPost
{
public:
    // owner: where the work is queued; null makes a poster that refuses all.
    explicit UiThreadPost(wxEvtHandler* owner);
    // Revokes.
    ~UiThreadPost();
    UiThreadPost(const UiThreadPost&) = delete;
    UiThreadPost& operator=(const UiThreadPost&) = delete;

    // Safe from any thread while this object lives.
    UiPoster GetPoster() const { return UiPoster(m_pToken); }
    // After this returns no further work is queued or runs; a Post that is
    // queueing at this moment finishes first. On the owner's thread.
    void Revoke();

private:
    const std::shared_ptr<UiPoster::Token> m_pToken;
};
