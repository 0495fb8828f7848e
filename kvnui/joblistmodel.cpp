#include "kvnui/joblistmodel.h"

#include <algorithm>

wxVector<wxVariant> JobListModel::RowValues(const KVNTypes::KVNScannedJob& job)
{
    wxVector<wxVariant> values;
    values.push_back(wxVariant(job.fileName));
    values.push_back(wxVariant(wxString() << job.pageCount));
    values.push_back(wxVariant(job.size.text));
    values.push_back(wxVariant(job.finishTime.text));
    return values;
}

void JobListModel::SetJobs(const std::vector<KVNTypes::KVNScannedJob>& jobs, unsigned int sortColumn,
                           bool ascending)
{
    for (wxDataViewListStoreLine* line : m_data)
        delete line;
    m_data.clear();
    m_finishTimes.clear();
    m_data.reserve(jobs.size());

    std::vector<const KVNTypes::KVNScannedJob*> order;
    order.reserve(jobs.size());
    for (const KVNTypes::KVNScannedJob& job : jobs)
        order.push_back(&job);
    if (sortColumn == TimeColumn)
    {
        // The order Compare gives: equal times keep their order, as rows.
        std::stable_sort(order.begin(), order.end(),
                         [ascending](const KVNTypes::KVNScannedJob* a, const KVNTypes::KVNScannedJob* b)
                         {
                             return ascending ? a->finishTime.value < b->finishTime.value
                                              : a->finishTime.value > b->finishTime.value;
                         });
    }
    for (const KVNTypes::KVNScannedJob* jobOfRow : order)
    {
        const KVNTypes::KVNScannedJob& job = *jobOfRow;
        auto* line = new wxDataViewListStoreLine(static_cast<wxUIntPtr>(job.id));
        line->m_values = RowValues(job);
        m_data.push_back(line);
        m_finishTimes[job.id] = job.finishTime.value;
    }
    Reset(static_cast<unsigned int>(m_data.size()));
}

void JobListModel::AppendJob(const KVNTypes::KVNScannedJob& job)
{
    m_finishTimes[job.id] = job.finishTime.value;
    AppendItem(RowValues(job), static_cast<wxUIntPtr>(job.id));
}

void JobListModel::Clear()
{
    m_finishTimes.clear();
    DeleteAllItems();
}

int JobListModel::Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                          bool ascending) const
{
    if (column == TimeColumn)
    {
        const auto id1 = static_cast<std::int32_t>(GetItemData(item1));
        const auto id2 = static_cast<std::int32_t>(GetItemData(item2));
        auto t1 = m_finishTimes.find(id1);
        auto t2 = m_finishTimes.find(id2);
        const std::int64_t time1 = t1 == m_finishTimes.end() ? 0 : t1->second;
        const std::int64_t time2 = t2 == m_finishTimes.end() ? 0 : t2->second;
        if (time1 != time2)
        {
            const int order = time1 < time2 ? -1 : 1;
            return ascending ? order : -order;
        }
        // Equal times keep the server's order.
        const unsigned int row1 = GetRow(item1);
        const unsigned int row2 = GetRow(item2);
        return row1 < row2 ? -1 : (row1 > row2 ? 1 : 0);
    }
    return wxDataViewListStore::Compare(item1, item2, column, ascending);
}
