#pragma once

// The store behind the mailbox page's job list: the rows of the list store,
// filled at once from a job list, and ordering by "Date & Time" on the job's
// finish time rather than on the text shown for it.

#include "kvndatasource/kvntypes.h"
#include "kvnui/discoverylistmodel.h"
#include "kvnui/kvnuiapi.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <wx/dataview.h>

// Like the server lists' store, it keeps its rows in the order the list
// shows them and sorts them itself, so that the native list reaches each row
// by its position (with items of fixed identity, showing n rows costs the
// native list n * n). Text columns compare their texts as they are, equal
// ones in arrival order (reversed when descending); the date column compares
// finish times, equal ones in the server's order in both directions.
class KVNUI_API JobListModel : public DiscoveryListModel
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
    static constexpr unsigned int Unsorted = NoSort;

    // Replaces every row by one row per job; each row carries the job's id
    // as its item data. One notification for the list. The rows are stored
    // in the order given, or, for a sorted list, in the order of its sort
    // column and direction.
    void SetJobs(const std::vector<KVNTypes::KVNScannedJob>& jobs, unsigned int sortColumn = Unsorted,
                 bool ascending = true);
    // Appends one row.
    void AppendJob(const KVNTypes::KVNScannedJob& job);
    // Removes every row.
    void Clear();

    static wxVector<wxVariant> RowValues(const KVNTypes::KVNScannedJob& job);

protected:
    SortKey MakeSortKey(unsigned int column, const wxDataViewListStoreLine& line) const override;
    bool TiesKeepArrival(unsigned int column) const override { return column == TimeColumn; }

private:
    std::unordered_map<std::int32_t, std::int64_t> m_finishTimes;
};
