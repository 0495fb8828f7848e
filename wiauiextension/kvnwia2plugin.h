#pragma once

// The extension's exported dialog factory: builds the dialog that holds the
// scan panel for a host interface object.

#include "wiauiextension/wiauiextensionapi.h"

#include <memory>

class IPlugin;
class wxDialog;

class KVNWIA2UI_API KVNWIA2Plugin
{
public:
    KVNWIA2Plugin();
    KVNWIA2Plugin(const KVNWIA2Plugin&) = default;
    KVNWIA2Plugin& operator=(const KVNWIA2Plugin& other);
    ~KVNWIA2Plugin();

    // A new dialog titled "Kavenna", not shown; the caller shows it and
    // disposes of it.
    wxDialog* GetUI(std::shared_ptr<IPlugin> plugin);
};
