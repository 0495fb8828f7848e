#include "wiauiextension/app.h"

#include "wiauiextension/kvntraits.h"
#include "wiauiextension/overridenrenderer.h"

App::App()
{
    OverridenRenderer::UseThemeInNativeLists();
}

wxAppTraits* App::CreateTraits()
{
    return new KVNTraits();
}

// Loading the library installs the factory of the application object (with
// wx's build-option check), so that starting wx in DeviceDialog makes an App.
// Only in the library itself: a program that links the extension's pieces
// keeps its own application object.
wxIMPLEMENT_APP_NO_MAIN(App);
