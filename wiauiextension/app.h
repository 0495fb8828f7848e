#pragma once

// The application object wx makes when the extension starts it inside an
// imaging application that does not run wx itself.

#include <wx/app.h>

class App : public wxApp
{
public:
    App();
    wxAppTraits* CreateTraits() override;
};
