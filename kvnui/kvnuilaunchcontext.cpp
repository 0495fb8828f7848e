#include "kvnui/kvnuilaunchcontext.h"

// Out of line so that the type information lives in this library alone.
KVNUILaunchContext::~KVNUILaunchContext() = default;

TorvoKVNUILaunchContext::TorvoKVNUILaunchContext() : m_format(false, KVNTypes::TIFF)
{
}

TorvoKVNUILaunchContext::~TorvoKVNUILaunchContext() = default;

void TorvoKVNUILaunchContext::SetFormat(const Format& format)
{
    m_format = format;
}

TorvoKVNUILaunchContext::Format TorvoKVNUILaunchContext::GetFormat() const
{
    return m_format;
}
