#pragma once

// The dialog that holds the scan panel inside an imaging application; it
// has no parent window and takes the panel's best size.

#include <wx/dialog.h>

#include <memory>

class IPlugin;

class KVNUIDialog : public wxDialog
{
public:
    KVNUIDialog(const wxString& title, std::shared_ptr<IPlugin> plugin);
    ~KVNUIDialog() override;

private:
    std::shared_ptr<IPlugin> m_pIPlugin;
};
