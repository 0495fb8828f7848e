/*
 * Turns scanned jobs into four-column rows for the list store and keeps their finish times in a
 * side map keyed by job id. A row carries that id as its item data, which leads a sort from the
 * row back to its time, so filling, appending and clearing change rows and map together.
 */
#include "kvnui/joblistmodel.h"

#include "kvnservices/displayname.h"

wxVector<wxVariant> JobListModel::RowValues(const KVNTypes::KVNScannedJob& job)
{
    wxVector<wxVariant> values;
    values.reserve(4);
    values.push_back(wxVariant(DisplayName(job.fileName)));
    values.push_back(wxVariant(wxString() << job.pageCount));
    values.push_back(wxVariant(job.size.text));
    values.push_back(wxVariant(job.finishTime.text));
    return values;
}

void JobListModel::SetJobs(const std::vector<KVNTypes::KVNScannedJob>& jobs, unsigned int sortColumn,
                           bool ascending)
{
    m_finishTimes.clear();
    m_finishTimes.reserve(jobs.size());
    std::vector<wxDataViewListStoreLine*> lines;
    lines.reserve(jobs.size());
    for (const KVNTypes::KVNScannedJob& job : jobs)
    {
        auto* line = new wxDataViewListStoreLine(static_cast<wxUIntPtr>(job.id));
        line->m_values = RowValues(job);
        lines.push_back(line);
        m_finishTimes[job.id] = job.finishTime.value;
    }
    ReplaceRows(std::move(lines), sortColumn, ascending);
}

void JobListModel::AppendJob(const KVNTypes::KVNScannedJob& job)
{
    // Stored ahead of the row, so a sort key asked for during the append finds the time.
    m_finishTimes[job.id] = job.finishTime.value;
    AppendItem(RowValues(job), static_cast<wxUIntPtr>(job.id));
}

void JobListModel::Clear()
{
    m_finishTimes.clear();
    DeleteAllItems();
}

JobListModel::SortKey JobListModel::MakeSortKey(unsigned int column,
                                                const wxDataViewListStoreLine& line) const
{
    SortKey key;
    if (column == TimeColumn)
    {
        // The item data is narrowed back to the 32-bit id; an id missing from the map sorts as
        // time 0.
        auto time = m_finishTimes.find(static_cast<std::int32_t>(line.GetData()));
        key.kind = SortKey::Number;
        key.number = time == m_finishTimes.end() ? 0 : time->second;
        return key;
    }
    // A column beyond the row's values gives a null variant, so the key keeps its default kind.
    const wxVariant value = column < line.m_values.size() ? line.m_values[column] : wxVariant();
    if (value.GetType() != wxS("string"))
        return key;
    key.kind = SortKey::Text;
    key.text = value.GetString().ToStdWstring();
    return key;
}
