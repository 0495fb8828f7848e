#pragma once

// Hands the bytes of one job, or one page of it, to a caller block by block
// without writing a file. Made by MailBox::CreateScanJobDataRetriever.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/kvntypes.h"

#include <vector>

class KVNDATASOURCE_API ScanJobDataRetriever
{
public:
    explicit ScanJobDataRetriever(const KVNTypes::ScanRetriveAttribute& attr);
    ScanJobDataRetriever(const ScanJobDataRetriever& other);
    ScanJobDataRetriever& operator=(const ScanJobDataRetriever& other);
    virtual ~ScanJobDataRetriever();

    // True when this call delivered at least one byte: length holds the count
    // and the buffer's first length bytes are the block (at most 1 MiB).
    // False at the end, on an error, and for a request that cannot be served.
    virtual bool ReadNextBlock(std::vector<unsigned char>& buffer, int& length) = 0;

    // After a false from ReadNextBlock: true when the block could not be read
    // (the server answered an error or a broken length, or the request cannot
    // be served), false when the data simply ended there. A caller that stops
    // at the first false tells a cut job from a whole one by this.
    bool Failed() const { return m_failed; }

    const KVNTypes::ScanRetriveAttribute& GetAttribute() const { return m_attr; }

protected:
    KVNTypes::ScanRetriveAttribute m_attr;
    bool m_failed = false;
};
