#pragma once

// The store behind the mailbox page's job list: the rows of the list store,
// filled at once from a job list, and ordering by "Date & Time" on the job's
// finish time rather than on the text shown for it.

#include "kvndatasource/kvntypes.h"
#include "kvnui/kvnuiapi.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <wx/dataview.h>

class KVNUI_API JobListModel : public wxDataViewListStore
{
public:
    enum Column : unsigned int
    {
        NameColumn = 0,
        PagesColumn = 1,
        SizeColumn = 2,
        TimeColumn = 3,
    };

    // The sort column of a list that does not sort.
    static constexpr unsigned int Unsorted = static_cast<unsigned int>(-1);

    // Replaces every row by one row per job; each row carries the job's id
    // as its item data. One notification for the list. The rows are stored
    // in the order given, but for a list sorting by the date column in
    // order of finish time in the list's direction (equal times in the
    // order given): the list, which sorts the rows again, then finds them
    // already in order.
    void SetJobs(const std::vector<KVNTypes::KVNScannedJob>& jobs, unsigned int sortColumn = Unsorted,
                 bool ascending = true);
    // Appends one row.
    void AppendJob(const KVNTypes::KVNScannedJob& job);
    // Removes every row.
    void Clear();

    int Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                bool ascending) const override;

    static wxVector<wxVariant> RowValues(const KVNTypes::KVNScannedJob& job);

private:
    std::unordered_map<std::int32_t, std::int64_t> m_finishTimes;
};
