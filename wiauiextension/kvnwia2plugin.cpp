/*
 * Wraps the host interface object in a dialog that shares its ownership; the factory holds no
 * state to copy.
 */
#include "wiauiextension/kvnwia2plugin.h"

#include "wiauiextension/kvnuidialog.h"

KVNWIA2Plugin::KVNWIA2Plugin() = default;

KVNWIA2Plugin& KVNWIA2Plugin::operator=(const KVNWIA2Plugin&)
{
    return *this;
}

KVNWIA2Plugin::~KVNWIA2Plugin() = default;

wxDialog* KVNWIA2Plugin::GetUI(std::shared_ptr<IPlugin> plugin)
{
    return new KVNUIDialog("Kavenna", std::move(plugin));
}
