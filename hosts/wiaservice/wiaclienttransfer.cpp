/*
 * Runs one download: sends an "acquire" request and serves the service's file events from the
 * application's callback until the final answer. For each file CallbackSink asks the application
 * for a stream, writes the data into it and passes progress on, answering "ok", "skip" or
 * "cancel". It also remembers write errors and cancellation, which DownloadWiaItem afterwards
 * combines with the service's answer into one HRESULT.
 */
#include "hosts/wiaservice/wiaclienttransfer.h"

#include "hosts/wiaservice/wiaprotocol.h"
#include "hosts/wiaservice/wiatransferchannel.h"
#include "platform/com/comptr.h"

namespace
{

// Stream and m_broken belong to the current file and are reset by BeginFile. m_failure lasts for
// the whole download, so an error in one file still decides the result after later files went
// well.
class CallbackSink final : public wiatransfer::TransferSink
{
public:
    CallbackSink(IWiaTransferCallback* callback, std::string fullName)
        : m_callback(callback), m_fullName(std::move(fullName))
    {
    }

    std::string BeginFile(int, const std::string& item, const std::string&) override
    {
        m_stream.Reset();
        m_broken = false;
        BstrHolder name(SysAllocStringUtf8(item));
        BstrHolder fullName(SysAllocStringUtf8(m_fullName));
        IStream* stream = nullptr;
        const HRESULT hr = m_callback->GetNextStream(0, name.Get(), fullName.Get(), &stream);
        // What it handed out carries a reference of its own, released here.
        ComPtr<IStream> given = ComPtr<IStream>::Attach(stream);
        // No stream is kept for a skipped file, so Data would refuse any bytes sent for it.
        if (hr == WIA_STATUS_SKIP_ITEM)
            return "skip";
        if (hr != S_OK || !given)
        {
            m_cancelled = hr == S_FALSE;
            if (FAILED(hr))
                m_failure = hr;
            return "cancel";
        }
        m_stream = given;
        return "ok";
    }

    bool Data(int, const char* data, std::size_t size) override
    {
        if (!m_stream || m_broken)
            return false;
        while (size > 0)
        {
            // Write takes a 32-bit count, so large blocks are split: 2.5 GiB goes out as pieces of
            // 1, 1 and 0.5 GiB.
            const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
            ULONG written = 0;
            const HRESULT hr = m_stream->Write(data, piece, &written);
            if (FAILED(hr) || written != piece)
            {
                m_broken = true;
                // A write that succeeds but takes fewer bytes than offered is reported as a full
                // medium.
                m_failure = FAILED(hr) ? hr : STG_E_MEDIUMFULL;
                return false;
            }
            data += piece;
            size -= piece;
        }
        return true;
    }

    std::string Status(int, int percent, std::uint64_t bytes) override
    {
        // After a failed write the application is not asked again; the next status event stops the
        // transfer.
        if (m_broken)
            return "cancel";
        WiaTransferParams params{};
        params.lMessage = WIA_TRANSFER_MSG_STATUS;
        params.lPercentComplete = percent;
        params.ulTransferredBytes = bytes;
        params.hrErrorStatus = S_OK;
        if (m_callback->TransferCallback(0, &params) == S_FALSE)
        {
            m_cancelled = true;
            return "cancel";
        }
        return "ok";
    }

    // Lets go of the last file's stream, so it is released before the application hears of the end
    // of the transfer.
    void End() { m_stream.Reset(); }

    bool Cancelled() const { return m_cancelled; }
    HRESULT Failure() const { return m_failure; }

private:
    // Not counted: the sink lives on DownloadWiaItem's stack, and that function's caller holds the
    // callback meanwhile.
    IWiaTransferCallback* m_callback;
    std::string m_fullName;
    ComPtr<IStream> m_stream;
    bool m_broken = false;
    bool m_cancelled = false;
    HRESULT m_failure = S_OK;
};

} // namespace

HRESULT DownloadWiaItem(WiaClient& client, const std::string& device, const std::string& fullName, LONG,
                        IWiaTransferCallback* callback)
{
    if (!callback)
        return E_INVALIDARG;
    Json::Value request(Json::objectValue);
    request["op"] = "acquire";
    request["device"] = device;
    request["item"] = fullName;
    CallbackSink sink(callback, fullName);
    const Json::Value answer = client.Acquire(request, sink);
    sink.End();
    // A stream the application could not write fails the download even
    // when the service saw it through.
    if (FAILED(sink.Failure()))
        return sink.Failure();
    // The sink's own failure has already been ruled out, so the service's result counts next.
    // Cancellation turns a success into S_FALSE but does not hide a service error.
    HRESULT hr = wiaprotocol::AnswerResult(answer);
    if (sink.Cancelled() && SUCCEEDED(hr))
        hr = S_FALSE;
    // A cancelled download is S_FALSE by now and may have no files; an S_OK needs at least one.
    if (hr == S_OK && (!answer["files"].isInt() || answer["files"].asInt() < 1))
        hr = E_FAIL; // the driver delivered nothing
    // The end message is sent for complete success alone; after a cancel or an error the
    // application learns the outcome from the return value.
    if (hr == S_OK)
    {
        WiaTransferParams params{};
        params.lMessage = WIA_TRANSFER_MSG_END_OF_TRANSFER;
        params.lPercentComplete = 100;
        callback->TransferCallback(0, &params);
    }
    return hr;
}
