#pragma once

// The traits of the extension's application object: they hand wx the
// extension's renderer.

#include <wx/apptrait.h>

class KVNTraits : public wxGUIAppTraits
{
public:
    wxRendererNative* CreateRenderer() override;
};
