/*
 * Copies one stream into another in chunks, through a buffer the caller supplies, and reports
 * progress to the application after each chunk written. TransferFile runs the loop and keeps the
 * byte total; TransferProgressPercent turns that total into the percentage placed in the caller's
 * WiaTransferParams. The loop's status steers the copy: S_OK asks for another read, while end of
 * media, a cancel or a failure ends it and becomes the return value.
 */
#include "wiadriver/filetransfer.h"

#include "wiadriver/wiadriverlog.h"
#include "wiadriver/cwiadriver.h"

// previous matters only when no size is expected. With 200000 bytes expected, 65536 copied give
// 6553600 / 200000 = 32; all 200000 give 100, which is lowered to 99. Testing transferred >=
// expectedSize first keeps a source that outgrows its expected size at the same 99.
LONG TransferProgressPercent(ULONGLONG expectedSize, ULONGLONG transferred, LONG previous)
{
    if (expectedSize > 0)
    {
        const ULONGLONG percent = transferred >= expectedSize ? 100 : (100 * transferred) / expectedSize;
        return static_cast<LONG>(percent > 99 ? 99 : percent);
    }
    return previous < 99 ? previous + 1 : previous;
}

// A finished copy returns WIA_STATUS_END_OF_MEDIA and not S_OK; so does an empty source, for which
// no progress is sent. A cancel returns S_FALSE with *pbCancelled set. Progress needs both
// pCallback and pParams; if one is null, the data is still copied.
HRESULT CWiaDriver::TransferFile(IStream* pSource, IStream* pDestination, BYTE* pBuffer, ULONG ulBufferSize,
                                 IWiaMiniDrvTransferCallback* pCallback, WiaTransferParams* pParams,
                                 ULONGLONG ullExpectedSize, bool* pbCancelled)
{
    WIAS_TRACE("%s..", "CWiaDriver::TransferFile");
    if (!pSource || !pDestination || !pBuffer || !pbCancelled || ulBufferSize == 0)
    {
        WIAS_ERROR("CWiaDriver::TransferFile", "Invalid parameter, hr = 0x%08X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *pbCancelled = false;

    const bool report = pCallback && pParams;
    if (report && pParams->lPercentComplete != 0)
    {
        if (pParams->lPercentComplete > 0 && pParams->lPercentComplete < 50)
            WIAS_TRACE("Resuming progress indicator from %u", pParams->lPercentComplete);
        else
            WIAS_TRACE("Invalid WiaTransferParams::lPercentComplete parameter (%d), reset to 0",
                       pParams->lPercentComplete);
    }

    HRESULT hr = pSource->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::TransferFile", "IStream::Seek(0, STREAM_SEEK_SET, NULL) failed, hr = 0x%08X",
                   hr);
        WIAS_RESULT("CWiaDriver::TransferFile", hr);
        return hr;
    }
    ULONGLONG total = 0;
    LONG percent = 0;
    if (pParams)
        pParams->ulTransferredBytes = 0;

    while (hr == S_OK)
    {
        ULONG read = 0;
        hr = pSource->Read(pBuffer, ulBufferSize, &read);
        // A stream may answer S_FALSE and still deliver bytes, so only a read of 0 skips the write
        // further down. With a 65536-byte buffer, a 100000-byte source gives 65536, then 34464,
        // and then, if that came with S_OK, a read of 0 that ends the loop.
        if (hr == S_FALSE || (hr == S_OK && read == 0))
        {
            hr = WIA_STATUS_END_OF_MEDIA;
            WIAS_TRACE("IStream::Read: end of media, data transfer complete");
        }
        else if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::TransferFile", "IStream::Read failed, hr = 0x%08X", hr);
            break;
        }
        else if (read > ulBufferSize)
        {
            hr = E_UNEXPECTED;
            WIAS_ERROR(
                "CWiaDriver::TransferFile",
                "IStream::Read caused a possible buffer overflow (%u bytes over %u limit), hr = 0x%08X",
                read - ulBufferSize, ulBufferSize, hr);
            break;
        }
        if (read == 0 || (hr != S_OK && hr != WIA_STATUS_END_OF_MEDIA))
            continue;

        // Each chunk is appended, so data already in the destination stays, and a position moved
        // during the callback has no effect on the next write.
        HRESULT chunk = pDestination->Seek(0, STREAM_SEEK_END, nullptr);
        if (FAILED(chunk))
        {
            WIAS_ERROR("CWiaDriver::TransferFile",
                       "IStream::Seek(0, STREAM_SEEK_END, NULL) failed, hr = 0x%08X", chunk);
        }
        ULONG written = 0;
        if (SUCCEEDED(chunk))
        {
            chunk = pDestination->Write(pBuffer, read, &written);
            // A stream that takes fewer bytes than given has lost data.
            if (SUCCEEDED(chunk) && written != read)
                chunk = STG_E_WRITEFAULT;
            if (FAILED(chunk))
            {
                WIAS_ERROR("CWiaDriver::TransferFile", "IStream::Write(%u bytes) failed, hr = 0x%08X", read,
                           chunk);
            }
        }
        if (SUCCEEDED(chunk))
        {
            total += written;
            if (report)
            {
                percent = TransferProgressPercent(ullExpectedSize, total, percent);
                pParams->lMessage = WIA_TRANSFER_MSG_STATUS;
                pParams->lPercentComplete = percent;
                pParams->ulTransferredBytes = total;
                WIAS_TRACE("Transfer callback: WIA_TRANSFER_MSG_STATUS, %u bytes, %02.2f KB total (%u)",
                           written, static_cast<double>(total) / 1024.0, percent);
                // The application's answer decides: S_OK goes on, S_FALSE cancels, a failure ends
                // the copy. An unknown success code counts as a cancel and is turned into S_FALSE.
                // A cancel on the last chunk replaces the end-of-media result.
                chunk = pCallback->SendMessage(0, pParams);
                if (FAILED(chunk))
                {
                    WIAS_ERROR(
                        "CWiaDriver::TransferFile",
                        "IWiaMiniDrvTransferCallback::SendMessage(%u bytes written) failed, hr = 0x%08X",
                        written, chunk);
                }
                else if (chunk == S_FALSE)
                    *pbCancelled = true;
                else if (chunk != S_OK)
                {
                    WIAS_ERROR(
                        "CWiaDriver::TransferFile",
                        "IWiaMiniDrvTransferCallback::SendMessage(%u bytes written) returned unknown success "
                        "value, hr = 0x%08X",
                        written, chunk);
                    *pbCancelled = true;
                    chunk = S_FALSE;
                }
            }
            else
                WIAS_TRACE("Transferred %u bytes, %02.2f KB total (%u)", written,
                           static_cast<double>(total) / 1024.0,
                           TransferProgressPercent(ullExpectedSize, total, percent));
        }
        // A clean chunk leaves an end-of-data result standing.
        if (!(chunk == S_OK && hr == WIA_STATUS_END_OF_MEDIA))
            hr = chunk;
    }
    WIAS_RESULT("CWiaDriver::TransferFile", hr);
    return hr;
}
