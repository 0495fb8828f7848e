// kvnui_bench: the list control of the scan interface holding 10,000 server
// rows (name, address, model) in the discovery list model.
//
//   fill     the rows put into an empty, shown list at once, as the search
//            dialog does when it rebuilds its result list (unsorted, and
//            with the list sorted by address); and one row after another,
//            as servers are found
//   sort     sorting by each column (ascending, then descending), until the
//            list has processed the new order
//   add      one more server found while the full list is sorted by
//            address: the row goes to its place
//   select   SelectRowAndNotify on the last row, unsorted and sorted
//
// The server texts exist before the clock starts, as the dialogs hold them;
// the rows' values are made inside the measured time. Each figure is the
// median of --runs (default 7) runs; the target is 100 ms for each. Needs a
// display: xvfb-run build/bin/kvnui_bench

#include "kvnui/discoverylistmodel.h"
#include "kvnui/dvwdataviewlistctrl.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int RowCount = 10000;
constexpr double TargetMs = 100.0;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double TimeMs(const std::function<void()>& work)
{
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Server
{
    wxString name;
    wxString address;
    wxString model;
};

// Names and addresses in an order of their own, so that each sort moves the
// rows.
std::vector<Server> MakeServers()
{
    std::vector<Server> servers;
    for (int i = 0; i < RowCount; ++i)
    {
        const int k = (i * 7919) % RowCount;
        servers.push_back({wxString::Format("Server %05d", (k * 31) % RowCount),
                           wxString::Format("10.%d.%d.%d", k / 65536, (k / 256) % 256, k % 256),
                           wxString::Format("Model %d", k % 97)});
    }
    return servers;
}

wxVector<wxVariant> RowOf(const Server& server)
{
    wxVector<wxVariant> row;
    row.push_back(wxVariant(server.name));
    row.push_back(wxVariant(server.address));
    row.push_back(wxVariant(server.model));
    return row;
}

struct Fixture
{
    wxFrame* frame = nullptr;
    DVWDataViewListCtrl* list = nullptr;
    DiscoveryListModel* model = nullptr;

    Fixture()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(600, 400));
        list = new DVWDataViewListCtrl(frame);
        model = new DiscoveryListModel;
        list->AssociateModel(model);
        model->DecRef();
        // Columns of fixed widths, as the dialogs make them: the native
        // list then measures rows by the first one instead of each one.
        list->AppendTextColumn("Name", wxDATAVIEW_CELL_INERT, 200);
        list->AppendTextColumn("IP", wxDATAVIEW_CELL_INERT, 150);
        list->AppendTextColumn("Model", wxDATAVIEW_CELL_INERT, 150);
        frame->Show();
        wxYield();
    }
    ~Fixture() { frame->Destroy(); }

    void FillAtOnce(const std::vector<Server>& servers)
    {
        std::vector<wxVector<wxVariant>> rows;
        rows.reserve(servers.size());
        for (const Server& server : servers)
            rows.push_back(RowOf(server));
        model->AppendItems(rows);
        wxYield();
    }

    void FillRowByRow(const std::vector<Server>& servers)
    {
        for (const Server& server : servers)
            list->AppendItem(RowOf(server));
        wxYield();
    }

    void Sort(unsigned int column, bool ascending)
    {
        list->GetColumn(column)->SetSortOrder(ascending);
        list->GetModel()->Resort();
        wxYield();
    }
};

void Report(const char* what, const std::vector<double>& runs)
{
    const double median = Median(runs);
    std::printf("%-40s median %8.2f ms  (target < %.0f ms) %s\n", what, median, TargetMs,
                median < TargetMs ? "ok" : "OVER");
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    int wxArgc = 1;
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, argv))
    {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    wxTheApp->CallOnInit();

    const std::vector<Server> servers = MakeServers();
    std::vector<double> fill;
    std::vector<double> fillSorted;
    std::vector<double> fillRowByRow;
    std::vector<double> sorts[3][2];
    std::vector<double> selectPlain;
    std::vector<double> selectSorted;
    std::vector<double> addSorted;
    const Server late{"Server late", "10.0.20.1", "Model 1"};
    for (int run = 0; run < runs; ++run)
    {
        {
            Fixture oneByOne;
            fillRowByRow.push_back(TimeMs([&] { oneByOne.FillRowByRow(servers); }));
        }
        {
            Fixture sorted;
            sorted.Sort(1, true);
            fillSorted.push_back(TimeMs([&] { sorted.FillAtOnce(servers); }));
        }
        Fixture fixture;
        fill.push_back(TimeMs([&] { fixture.FillAtOnce(servers); }));
        selectPlain.push_back(TimeMs(
            [&]
            {
                fixture.list->SelectRowAndNotify(RowCount - 1);
                wxYield();
            }));
        for (unsigned int column = 0; column < 3; ++column)
        {
            for (int ascending = 1; ascending >= 0; --ascending)
            {
                sorts[column][1 - ascending].push_back(TimeMs([&] { fixture.Sort(column, ascending == 1); }));
            }
        }
        selectSorted.push_back(TimeMs(
            [&]
            {
                fixture.list->SelectRowAndNotify(RowCount - 1);
                wxYield();
            }));
        fixture.Sort(1, true);
        addSorted.push_back(TimeMs(
            [&]
            {
                fixture.list->AppendItem(RowOf(late));
                wxYield();
            }));
    }

    std::printf("kvnui_bench: %d rows, %d runs\n", RowCount, runs);
    Report("fill at once", fill);
    Report("fill at once, sorted by address", fillSorted);
    Report("fill one row after another", fillRowByRow);
    const char* names[] = {"name", "address", "model"};
    for (int column = 0; column < 3; ++column)
    {
        for (int direction = 0; direction < 2; ++direction)
        {
            char label[64];
            std::snprintf(label, sizeof label, "sort by %s %s", names[column],
                          direction == 0 ? "ascending" : "descending");
            Report(label, sorts[column][direction]);
        }
    }
    Report("select and notify last row", selectPlain);
    Report("select and notify last row, sorted", selectSorted);
    Report("add a row to the sorted list", addSorted);
    wxEntryCleanup();
    return 0;
}
