/*
 * Plays the scan server from in-process maps: a test fills the jobs and sets the fault fields, and
 * code written against VelkoraWrapper runs on them. A listing copies the matching jobs into a
 * C-style tree that the caller gives back through FreeScanJobList. A read goes through
 * GetDataInMailbox, which counts and delays it, to the private Read, which picks a fault or the
 * bytes. One mutex covers the job and fault fields during a listing, lookup, delete or Read; a
 * test that changes them meanwhile has to hold it too.
 */
#pragma once

// A server-access wrapper that serves jobs from memory, for engine tests
// without a server: listings, data by format, page and offset, deletes, and
// the faults the tests need.

#include "dirlink/commonsources/velkorawrapper.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The formats and the JPEG flag shape the listing only: Read serves the same bytes whatever format
// is asked for.
struct FakeJob
{
    std::string mailbox = "Box";
    std::string name;
    std::vector<std::string> formats{"PDF"};
    bool jpeg = false;
    std::vector<std::string> pages; // page data; a whole job is all pages joined
};

class FakeWrapper : public VelkoraWrapper
{
public:
    std::mutex lock;
    std::map<int, FakeJob> jobs;
    std::vector<int> deleted;
    std::string version = "12";
    // Compared with the offset alone, so it hits every job and page read at that offset. -1
    // matches no ordinary offset and so means off; the same holds for the field below.
    int failReadAtOffset = -1;               // the read at this offset fails
    int emptyReadAtOffset = -1;              // the read at this offset answers 0 bytes
    std::map<int, std::string> fileSizes;    // FILESIZE as listed, by job
    std::map<int, int32_t> entrySizes;       // the listing entry's own size, by job
    std::map<int, std::string> firstFormats; // FILE_FORMAT as listed, by job (none: not listed)
    // Page 0 stands for a read of the whole job, so 0 here fails those reads.
    int failPage = -1;                       // every read of this page fails
    int failListing = 0;                     // listing code when not 0
    // Reads of an unknown job or of one in failJobs fail earlier and do not use this up.
    int failReadsLeft = 0;                   // this many reads fail, then reads work
    bool oversize = false;                   // claims more bytes than the buffer holds
    std::set<int> failJobs;                  // every read of these jobs fails
    int readDelayMs = 0;                     // each read takes this long
    std::atomic<int> listings{0};            // listings asked for
    // Kept as text, so a test can also list a count that is no number or disagrees with the pages
    // held.
    std::map<int, std::string> claimedPages; // N_PAGES as listed, by job
    std::set<int> servesClaimedPages;        // jobs whose every claimed page is served
    // Noted before any fault is looked at, so failed reads are in it as well.
    std::vector<std::pair<int, int>> reads;  // (job, offset) of every read, in order
    std::atomic<int> readsInFlight{0};
    std::atomic<int> overlappingReads{0};            // reads that began while another ran
    VelkoraConnection handle = nullptr;              // the connection its events name (none: not connected)
    VelkoraTicketCallback monitorCallback = nullptr; // registered for the link's loss
    void* monitorContext = nullptr;

    VelkoraConnection GetConnection() const override { return handle; }
    // Without a connection nothing matches, not even a null argument.
    bool IsSameConnection(VelkoraConnection connection) const override
    {
        return handle != nullptr && connection == handle;
    }

    // A size of 0 still allocates one byte, because calloc may answer null for 0 and that would
    // look like a failed allocation.
    void* AllocateBlock(size_t size, const char*, int) override { return std::calloc(1, size ? size : 1); }
    void FreeBlock(void* block) override { std::free(block); }

    int Connect(const char*, const char*, const char*) override { return 0; }
    int OpenScanSession() override { return 0; }
    int SubscribeScanEvents(VelkoraScanEventCallback) override { return 0; }
    int StartMonitor(int, int) override { return 0; }
    int RegisterMonitorCallback(VelkoraTicketCallback callback, void* context) override
    {
        std::lock_guard<std::mutex> hold(lock);
        monitorCallback = callback;
        monitorContext = context;
        return 0;
    }
    // Reports the link lost as the server-access library would; false when
    // nobody registered for it.
    bool ReportLinkLost()
    {
        VelkoraTicketCallback callback;
        void* context;
        {
            // The callback is copied under the lock but called after its release: the mutex is not
            // recursive, so a callback that came back into a locking method here would otherwise
            // deadlock.
            std::lock_guard<std::mutex> hold(lock);
            callback = monitorCallback;
            context = monitorContext;
        }
        if (!callback)
            return false;
        callback(context);
        return true;
    }
    std::string GetServerName() override { return "Fake"; }
    wxString GetServerDictionaryValue(const char* key) override
    {
        return std::strcmp(key, "ZLCSYSVERNUM") == 0 ? wxString(version) : wxString();
    }

    int GetJobListInMailbox(const char* mailbox, const char*, VelkoraJobList** list) override
    {
        std::lock_guard<std::mutex> hold(lock);
        // Counted before the fault check, so refused listings count too; on a refusal the caller's
        // list pointer is left untouched.
        ++listings;
        if (failListing)
            return failListing;
        // Pointers into the map stay valid because the lock is held until the listing is built.
        std::vector<std::pair<int, const FakeJob*>> mine;
        for (const auto& job : jobs)
            if (job.second.mailbox == mailbox)
                mine.emplace_back(job.first, &job.second);
        auto* result = static_cast<VelkoraJobList*>(std::calloc(1, sizeof(VelkoraJobList)));
        result->count = static_cast<int32_t>(mine.size());
        // One entry more than needed, so an empty mailbox still asks for a block of non-zero size.
        result->entries =
            static_cast<VelkoraJobEntry*>(std::calloc(mine.size() + 1, sizeof(VelkoraJobEntry)));
        for (size_t i = 0; i < mine.size(); ++i)
        {
            // " yes " carries spaces and lower case, unlike "NO", so the reader of the listing has
            // to cope with both spellings.
            std::vector<std::pair<std::string, std::string>> attributes{
                {"FILENAME", mine[i].second->name},
                {"UTF8_FILENAME", mine[i].second->name},
                {"N_PAGES", claimedPages.count(mine[i].first) ? claimedPages[mine[i].first]
                                                              : std::to_string(mine[i].second->pages.size())},
                {"IS_JPEG", mine[i].second->jpeg ? " yes " : "NO"}};
            // Numbered from 1: formats TIFF and PDF become FILE_FORMAT:1 = TIFF and FILE_FORMAT:2
            // = PDF.
            for (size_t f = 0; f < mine[i].second->formats.size(); ++f)
                attributes.emplace_back("FILE_FORMAT:" + std::to_string(f + 1), mine[i].second->formats[f]);
            if (firstFormats.count(mine[i].first))
                attributes.emplace_back("FILE_FORMAT", firstFormats[mine[i].first]);
            if (fileSizes.count(mine[i].first))
                attributes.emplace_back("FILESIZE", fileSizes[mine[i].first]);
            // Without an override the size stays 0 from calloc.
            if (entrySizes.count(mine[i].first))
                result->entries[i].size = entrySizes[mine[i].first];
            VelkoraAttributes& a = result->entries[i].attributes;
            a.count = static_cast<int32_t>(attributes.size());
            a.names = static_cast<char**>(std::calloc(attributes.size(), sizeof(char*)));
            a.values = static_cast<char**>(std::calloc(attributes.size(), sizeof(char*)));
            for (size_t k = 0; k < attributes.size(); ++k)
            {
                // Each string is a heap copy of its own, since FreeScanJobList frees them one by
                // one.
                a.names[k] = strdup(attributes[k].first.c_str());
                a.values[k] = strdup(attributes[k].second.c_str());
            }
            result->entries[i].jobId = mine[i].first;
        }
        *list = result;
        return 0;
    }

    // Undoes the allocations of GetJobListInMailbox from the inside out, and accepts null. It
    // touches only the caller's tree, so it needs no lock.
    int FreeScanJobList(VelkoraJobList* list) override
    {
        for (int32_t i = 0; list && i < list->count; ++i)
        {
            VelkoraAttributes& a = list->entries[i].attributes;
            for (int32_t k = 0; k < a.count; ++k)
            {
                std::free(a.names[k]);
                std::free(a.values[k]);
            }
            std::free(a.names);
            std::free(a.values);
        }
        if (list)
            std::free(list->entries);
        std::free(list);
        return 0;
    }

    // An unknown job and one in another mailbox both give found = false with a success code.
    int IsJobInMailbox(const char* mailbox, const char*, int jobId, bool* found) override
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = jobs.find(jobId);
        *found = it != jobs.end() && it->second.mailbox == mailbox;
        return 0;
    }

    // The mailbox is not checked, and an id that no job has is still recorded and answered with
    // success.
    int DeleteJobInMailbox(const char*, const char*, int jobId) override
    {
        std::lock_guard<std::mutex> hold(lock);
        deleted.push_back(jobId);
        jobs.erase(jobId);
        return 0;
    }

    int GetDataInMailbox(const char* mailbox, const char* password, int jobId,
                         const VelkoraAttributes* destination, int offset, unsigned char* buffer,
                         int* length) override
    {
        // fetch_add returns the count before this read: of two at once, the first sees 0 and the
        // second sees 1, which makes one overlap.
        if (readsInFlight.fetch_add(1) > 0)
            ++overlappingReads;
        // Sleeps before Read takes the lock; under it, delayed reads would block listings and
        // deletes.
        if (readDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
        const int rc = Read(mailbox, password, jobId, destination, offset, buffer, length);
        --readsInFlight;
        return rc;
    }

private:
    int Read(const char*, const char*, int jobId, const VelkoraAttributes* destination, int offset,
             unsigned char* buffer, int* length)
    {
        std::lock_guard<std::mutex> hold(lock);
        reads.emplace_back(jobId, offset);
        if (failJobs.count(jobId))
            return VELKORA_E_FAIL;
        auto it = jobs.find(jobId);
        if (it == jobs.end())
            return VELKORA_E_FAIL;
        int page = 0;
        // Without a DEST_PAGE:1 attribute the page stays 0, which means the whole job.
        for (int32_t i = 0; i < destination->count; ++i)
            if (std::strcmp(destination->names[i], "DEST_PAGE:1") == 0)
                page = std::atoi(destination->values[i]);
        if (failReadsLeft > 0)
        {
            --failReadsLeft;
            return VELKORA_E_FAIL;
        }
        if (offset == failReadAtOffset || page == failPage)
            return VELKORA_E_FAIL;
        // A success with no data, unlike the failures above.
        if (offset == emptyReadAtOffset)
        {
            *length = 0;
            return 0;
        }
        std::string data;
        // Pages count from 1. Beyond the real ones, a job in servesClaimedPages repeats them in
        // turn: with 2 pages held and "5" claimed, pages 3, 4 and 5 serve the data of 1, 2 and 1,
        // and page 6 fails.
        if (page == 0)
            for (const std::string& p : it->second.pages)
                data += p;
        else if (page <= static_cast<int>(it->second.pages.size()))
            data = it->second.pages[page - 1];
        else if (servesClaimedPages.count(jobId) && page <= std::atoi(claimedPages[jobId].c_str()))
            data = it->second.pages[(page - 1) % it->second.pages.size()];
        else
            return VELKORA_E_FAIL;
        // On entry length is the room in the buffer, on return the bytes served: 10 bytes of data,
        // offset 8 and room for 4 give 2. At offset 10 the answer is 0, the end of the data.
        const int available =
            offset < static_cast<int>(data.size()) ? static_cast<int>(data.size()) - offset : 0;
        const int n = std::min(*length, available);
        // Only n bytes are copied even with oversize set: with room for 4, the answer then says 5
        // but the buffer is not overrun.
        std::memcpy(buffer, data.data() + offset, static_cast<size_t>(n));
        *length = oversize ? *length + 1 : n;
        return 0;
    }
};
