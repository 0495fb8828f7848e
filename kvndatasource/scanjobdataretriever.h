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

    const KVNTypes::ScanRetriveAttribute& GetAttribute() const { return m_attr; }

protected:
    KVNTypes::ScanRetriveAttribute m_attr;
};
