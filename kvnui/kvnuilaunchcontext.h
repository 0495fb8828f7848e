#pragma once

#include <utility>

#include "kvndatasource/kvntypes.h"
#include "kvnui/kvnuiapi.h"

// What the application that opens the scan panel tells it about itself.
// Held through a shared pointer, which may be empty; readers test the
// dynamic type, so the type information of both classes is exported.
class KVNUI_API KVNUILaunchContext
{
public:
    KVNUILaunchContext() = default;
    KVNUILaunchContext(const KVNUILaunchContext&) = default;
    KVNUILaunchContext& operator=(const KVNUILaunchContext&) = default;
    virtual ~KVNUILaunchContext();
};

// The context of the host-application plug-in: whether a file format was
// asked for, and which.
class KVNUI_API TorvoKVNUILaunchContext : public KVNUILaunchContext
{
public:
    using Format = std::pair<bool, KVNTypes::FileFormat>;

    TorvoKVNUILaunchContext();
    TorvoKVNUILaunchContext(const TorvoKVNUILaunchContext&) = default;
    TorvoKVNUILaunchContext& operator=(const TorvoKVNUILaunchContext&) = default;
    ~TorvoKVNUILaunchContext() override;

    void SetFormat(const Format& format);
    Format GetFormat() const;

private:
    Format m_format;
};
