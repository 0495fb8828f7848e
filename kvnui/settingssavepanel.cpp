/*
 * Follows the configuration store's saves and shows a line when one waits or ends unsaved. The
 * constructor registers an observer whose calls are posted to the window's thread, where they
 * reach OnWaiting and OnEnded; the stop button goes the other way, into the store. Both kinds of
 * message pass through ShowLine, and a successful save hides the line again.
 */
#include "kvnui/settingssavepanel.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "platform/atomicfile.h"

namespace
{

// Hands what the store's worker tells to the panel's thread, while the
// panel lives.
class PostedSaveObserver : public KVNConfig::SaveObserver
{
public:
    using Waiting = std::function<void(pid_t)>;
    using Ended = std::function<void(const KVNConfig::SaveOutcome&)>;

    PostedSaveObserver(UiPoster poster, Waiting waiting, Ended ended)
        : m_poster(std::move(poster)), m_waiting(std::move(waiting)), m_ended(std::move(ended))
    {
    }

    void SaveWaiting(pid_t holder) override
    {
        // The work owns copies of the callback and the holder, so it does not need this observer
        // to exist when it runs.
        m_poster.Post([waiting = m_waiting, holder] { waiting(holder); });
    }

    void SaveEnded(const KVNConfig::SaveOutcome& outcome) override
    {
        // The outcome is copied because the reference may not outlive this call.
        m_poster.Post([ended = m_ended, outcome] { ended(outcome); });
    }

private:
    UiPoster m_poster;
    Waiting m_waiting;
    Ended m_ended;
};

} // namespace

SettingsSavePanel::SettingsSavePanel(wxWindow* parent, std::shared_ptr<KVNConfig> config)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              wxS("SettingsSavePanel")),
      m_pConfig(std::move(config)), m_post(this)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_pText = new wxStaticText(this, wxID_ANY, wxString());
    row->Add(m_pText, wxSizerFlags(1).CenterVertical());
    row->AddSpacer(5);
    m_pStopButton = new wxButton(this, wxID_ANY, _("Stop waiting"));
    m_pStopButton->Bind(wxEVT_BUTTON, &SettingsSavePanel::OnStopWaiting, this);
    row->Add(m_pStopButton, wxSizerFlags(0).CenterVertical());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, wxSizerFlags(0).Expand());
    sizer->AddSpacer(10);
    SetSizer(sizer);
    Hide();
    if (m_pConfig)
    {
        // The members the posted work reaches stay while the poster lets it run.
        m_pConfig->SetSaveObserver(std::make_shared<PostedSaveObserver>(
            m_post.GetPoster(), [this](pid_t holder) { OnWaiting(holder); },
            [this](const KVNConfig::SaveOutcome& outcome) { OnEnded(outcome); }));
    }
}

SettingsSavePanel::~SettingsSavePanel()
{
    // The posted lambdas hold a plain this, so posting ends first; a save that ends before the
    // observer is removed then reaches nothing.
    m_post.Revoke();
    if (m_pConfig)
        m_pConfig->SetSaveObserver(nullptr);
}

wxString SettingsSavePanel::WaitingText(pid_t holder)
{
    return wxString::Format(
        _("Waiting for %s, which is using the settings file. Click Stop waiting to stop."),
        wxString::FromUTF8(kvnplatform::DescribeProcess(holder)));
}

wxString SettingsSavePanel::NotSavedText(const KVNConfig::SaveOutcome& outcome)
{
    const wxString later = _("They will be saved with the next change, or when this window closes.");
    // A cancelled save gets the plain sentence even if it carries an error text; an empty error
    // would leave nothing after the colon.
    if (outcome.cancelled || outcome.error.empty())
        return _("The settings are not saved.") + wxS(" ") + later;
    return wxString::Format(_("The settings are not saved: %s."), outcome.error) + wxS(" ") + later;
}

void SettingsSavePanel::OnWaiting(pid_t holder)
{
    ShowLine(WaitingText(holder), true);
}

void SettingsSavePanel::OnEnded(const KVNConfig::SaveOutcome& outcome)
{
    if (outcome.saved)
    {
        // A save that succeeds while the line is hidden costs no new layout.
        if (!IsShown())
            return;
        Hide();
        GetParent()->Layout();
        return;
    }
    ShowLine(NotSavedText(outcome), false);
}

void SettingsSavePanel::OnStopWaiting(wxCommandEvent& event)
{
    event.Skip();
    // One click is enough for this wait; ShowLine enables the button again for the next one.
    m_pStopButton->Disable();
    if (m_pConfig)
        m_pConfig->StopWaiting();
}

void SettingsSavePanel::ShowLine(const wxString& text, bool canStop)
{
    // SetLabelText shows an ampersand in a process name or error as it is. Setting the full text
    // each time also removes the line breaks that an earlier Wrap put in.
    m_pText->SetLabelText(text);
    m_pStopButton->Enable(canStop);
    m_pStopButton->Show(canStop);
    Show();
    // The text wraps within the panel's width rather than widen it.
    const int width = GetParent()->GetClientSize().GetWidth() - FromDIP(48) -
                      (canStop ? m_pStopButton->GetBestSize().GetWidth() + FromDIP(5) : 0);
    // At 100% scaling a parent 400 wide leaves 352 for the text, or 267 beside a button 80 wide. A
    // parent too narrow, or not sized yet, gives zero or less and the text stays unwrapped.
    if (width > 0)
        m_pText->Wrap(width);
    Layout();
    // The parent goes last, since showing and wrapping changed the height this panel needs.
    GetParent()->Layout();
}
