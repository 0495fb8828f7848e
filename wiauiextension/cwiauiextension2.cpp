#include "wiauiextension/cwiauiextension2.h"

#include "platform/com/comptr.h"
#include "platform/com/taskmemory.h"
#include "kvnservices/toolkitasserts.h"
#include "platform/wia/wiatypes.h"
#include "wiadriver/wiaprivateproperties.h"
#include "wiauiextension/csimplewiacallback2.h"
#include "wiauiextension/kvnplugin.h"
#include "wiauiextension/kvnwia2plugin.h"
#include "wiauiextension/transfertarget.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

namespace
{

// Frees a LocalAlloc block when it goes.
struct LocalBuffer
{
    explicit LocalBuffer(std::size_t chars)
        : text(static_cast<wchar_t*>(LocalAlloc(LPTR, chars * sizeof(wchar_t))))
    {
    }
    ~LocalBuffer() { LocalFree(text); }
    wchar_t* text;
};

LONG JobIdValue(const wxString& text)
{
    const long id = transfertarget::ParseJobId(text);
    return static_cast<LONG>(id > INT_MAX ? INT_MAX : id < INT_MIN ? INT_MIN : id);
}

HRESULT WriteJobProperties(const JobSettings& settings, IWiaItem2* item)
{
    ComPtr<IWiaPropertyStorage> storage;
    HRESULT hr = item->QueryInterface(IID_IWiaPropertyStorage, storage.ReceiveVoid());
    if (FAILED(hr))
        return hr;
    const auto text = [&settings](const char* key)
    {
        const auto found = settings.find(key);
        return found == settings.end() ? wxString() : found->second;
    };
    PROPSPEC specs[6];
    PROPVARIANT values[6];
    const PROPID ids[6] = {WIA_IPA_FORMAT,           WIA_KVN_SERVER_IP, WIA_KVN_MAILBOX_NAME,
                           WIA_KVN_MAILBOX_PASSWORD, WIA_KVN_JOB_ID,    WIA_KVN_UI};
    for (int i = 0; i < 6; ++i)
    {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = ids[i];
        PropVariantInit(&values[i]);
    }
    GUID format = WiaImgFmt_TIFF;
    values[0].vt = VT_CLSID;
    values[0].puuid = &format;
    BstrHolder ip(SysAllocString(text("ip").wc_str()));
    BstrHolder mailbox(SysAllocString(text("mailboxname").wc_str()));
    BstrHolder password(SysAllocString(text("password").wc_str()));
    values[1].vt = VT_BSTR;
    values[1].bstrVal = ip.Get();
    values[2].vt = VT_BSTR;
    values[2].bstrVal = mailbox.Get();
    values[3].vt = VT_BSTR;
    values[3].bstrVal = password.Get();
    values[4].vt = VT_I4;
    values[4].lVal = JobIdValue(text("jobid"));
    values[5].vt = VT_I4;
    values[5].lVal = 1;
    if (!ip.Get() || !mailbox.Get() || !password.Get())
        return E_OUTOFMEMORY;
    // The values above belong to this frame; nothing is cleared.
    return storage->WriteMultiple(6, specs, values, 2);
}

} // namespace

CWiaUIExtension2::CWiaUIExtension2() = default;

CWiaUIExtension2::~CWiaUIExtension2()
{
    if (m_pHostInterface)
        m_pHostInterface->DetachOwner();
}

HRESULT CWiaUIExtension2::QueryInterface(REFIID riid, void** ppv)
{
    return QueryInterfaceFromTable(riid, ppv, {{IID_IWiaUIExtension2, static_cast<IWiaUIExtension2*>(this)}});
}

HRESULT CWiaUIExtension2::DeviceDialog(DEVICEDIALOGDATA2* data)
{
    if (!data)
        return E_INVALIDARG;
    // What the caller finds afterwards is only what this call transferred.
    data->lNumFiles = 0;
    data->pbstrFilePaths = nullptr;
    data->pWiaItem = nullptr;
    // A target no transfer could be written to is refused before the dialog
    // shows: the user would scan, and the server file the job, for nothing.
    if (!transfertarget::IsAcceptableFolder(data->bstrFolderName) ||
        !transfertarget::IsAcceptableFileName(data->bstrFilename))
        return E_INVALIDARG;
    m_pDeviceDialogData = data;

    // wx runs for this call only. A host that already runs wx's GUI keeps
    // its own application object; one that started wx without it cannot
    // show the dialog.
    std::optional<wxInitializer> initializer;
    if (!wxTheApp)
    {
        // Started here: the toolkit's failed checks go to the log, never
        // to a dialog that would hold the caller.
        KVNLogger::LogToolkitAsserts();
        initializer.emplace();
    }
    if ((initializer && !initializer->IsOk()) || !wxTheApp || !wxTheApp->IsGUI())
    {
        std::printf("Failed to initialize wx\n");
        std::fflush(stdout);
        m_pDeviceDialogData = nullptr;
        return E_FAIL;
    }
    if (m_pHostInterface)
        m_pHostInterface->DetachOwner();
    m_pHostInterface = std::make_shared<KVNPlugin>(this);
    {
        KVNWIA2Plugin plugin;
        // Destroyed at once, not at the next idle time: the dialog and its
        // panel hold the host interface object, which must go before wx does.
        std::unique_ptr<wxDialog> dialog(plugin.GetUI(m_pHostInterface));
        if (dialog)
            dialog->ShowModal();
    }
    // The host interface object goes while wx still runs; its server goes
    // on a worker of its own, whose signals no window follows any more (the
    // panel let go of them as it closed), so the application's thread does
    // not wait on the server after the dialog closed.
    m_pHostInterface->DetachOwner();
    m_pHostInterface.reset();
    m_pDeviceDialogData = nullptr;
    return S_OK;
}

HRESULT CWiaUIExtension2::GetDeviceIcon(BSTR, void** icon, ULONG)
{
    if (icon)
        *icon = nullptr;
    return E_FAIL;
}

HRESULT CWiaUIExtension2::TransferJob(JobSettings settings)
{
    if (!m_pDeviceDialogData || !m_pDeviceDialogData->pIWiaItemRoot)
        return E_INVALIDARG;
    ComPtr<IEnumWiaItem2> children;
    HRESULT hr =
        m_pDeviceDialogData->pIWiaItemRoot->EnumChildItems(&WIA_CATEGORY_FLATBED, children.Receive());
    if (FAILED(hr))
        return hr;
    if (!children)
        return E_FAIL;
    IWiaItem2* item = nullptr;
    ULONG fetched = 0;
    hr = children->Next(1, &item, &fetched);
    if (hr == S_OK && fetched == 1 && item)
    {
        hr = TransferItemToFolder(settings, m_pDeviceDialogData, item);
        item->Release();
        return hr;
    }
    if (item)
        item->Release();
    return hr == S_OK ? S_FALSE : hr;
}

HRESULT CWiaUIExtension2::TransferItemToFolder(JobSettings settings, DEVICEDIALOGDATA2* data, IWiaItem2* item)
{
    if (!data || !item)
        return E_INVALIDARG;
    // A file name that reaches outside the folder, or no folder at all.
    if (!transfertarget::IsAcceptableFolder(data->bstrFolderName) ||
        !transfertarget::IsAcceptableFileName(data->bstrFilename))
        return E_INVALIDARG;
    LocalBuffer path(MAX_PATH);
    LocalBuffer unique(MAX_PATH);
    if (!path.text || !unique.text)
        return E_OUTOFMEMORY;

    HRESULT hr = WriteJobProperties(settings, item);
    if (FAILED(hr))
        return hr;
    ComPtr<IWiaTransfer> transfer;
    hr = item->QueryInterface(IID_IWiaTransfer, transfer.ReceiveVoid());
    if (FAILED(hr))
        return hr;
    hr = transfertarget::BuildPath(data->bstrFolderName, data->bstrFilename, path.text);
    if (FAILED(hr))
        return hr;

    // The job goes to a part file beside its name, which takes the name (or
    // the next free one) only once it is whole and on the disk: a transfer
    // that fails or is killed half way leaves nothing under the job's name.
    ComPtr<IStream> stream;
    std::string part;
    hr = transfertarget::CreatePartFile(path.text, part, stream.Receive());
    if (FAILED(hr))
        return hr;
    ComPtr<IWiaTransferCallback> callback;
    {
        auto* simple = new (std::nothrow) CSimpleWIACallback2(stream.Get());
        if (simple)
        {
            hr = simple->QueryInterface(IID_IWiaTransferCallback, callback.ReceiveVoid());
            simple->Release();
        }
        else
        {
            hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr))
        hr = transfer->Download(0, callback.Get());
    callback.Reset();
    if (hr == S_OK)
        hr = stream->Commit(0); // fails when any write of the download failed
    stream.Reset();             // closes the file
    if (hr != S_OK)
    {
        ::unlink(part.c_str());
        return hr;
    }
    hr = transfertarget::NamePartFile(part, path.text, unique.text);
    if (FAILED(hr))
        return hr;

    auto* paths = static_cast<BSTR*>(CoTaskMemAlloc(sizeof(BSTR)));
    BSTR reported = paths ? SysAllocString(unique.text) : nullptr;
    if (!reported)
    {
        CoTaskMemFree(paths);
        // Nothing is reported for this file, so nothing of it stays.
        ::unlink(WideToUtf8(unique.text).c_str());
        return E_FAIL;
    }
    // A second hand-back within one dialog replaces what the first reported.
    FreeDeviceDialogResults(*data);
    paths[0] = reported;
    data->pbstrFilePaths = paths;
    data->lNumFiles = 1;
    item->AddRef();
    data->pWiaItem = item;
    return S_OK;
}
