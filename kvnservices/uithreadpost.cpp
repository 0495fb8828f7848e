#include "kvnservices/uithreadpost.h"

#include <wx/app.h>
#include <wx/event.h>

UiPoster::UiPoster(std::shared_ptr<Token> token) : m_pToken(std::move(token))
{
}

bool UiPoster::Post(std::function<void()> work) const
{
    std::shared_ptr<Token> token = m_pToken;
    std::lock_guard<std::mutex> lock(token->mutex);
    // Queued under the lock: the owner cannot be destroyed meanwhile, since
    // its destructor revokes under the same lock before anything else. A
    // queued call dies with its owner's pending events.
    if (!token->owner || !wxTheApp)
        return false;
    token->owner->CallAfter(
        [token, work = std::move(work)]()
        {
            {
                std::lock_guard<std::mutex> check(token->mutex);
                if (!token->owner)
                    return;
            }
            work();
        });
    return true;
}

bool UiPoster::IsAlive() const
{
    std::lock_guard<std::mutex> lock(m_pToken->mutex);
    return m_pToken->owner != nullptr;
}

UiThreadPost::UiThreadPost(wxEvtHandler* owner) : m_pToken(std::make_shared<UiPoster::Token>())
{
    m_pToken->owner = owner;
}

UiThreadPost::~UiThreadPost()
{
    Revoke();
}

void UiThreadPost::Revoke()
{
    std::lock_guard<std::mutex> lock(m_pToken->mutex);
    m_pToken->owner = nullptr;
}
