// kvnui_bench: the list control of the scan interface holding 10,000 server
// rows (name, address, model) in the discovery list model.
//
//   fill     appending the rows to an empty, shown list, one by one as the
//            discovery dialogs do; the same inside Freeze/Thaw; and a model
//            filled first, then given to the list in one step
//   sort     sorting by each column (ascending, then descending), until the
//            list has processed the new order
//   select   SelectRowAndNotify on the last row, unsorted and sorted
//
// Each figure is the median of --runs (default 7) runs; the target is
// 100 ms for each. Needs a display: xvfb-run build/bin/kvnui_bench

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

struct Fixture
{
    wxFrame* frame = nullptr;
    DVWDataViewListCtrl* list = nullptr;

    Fixture()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(600, 400));
        list = new DVWDataViewListCtrl(frame);
        auto* model = new DiscoveryListModel;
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

    // Rows put into a model nobody shows yet, which then replaces the
    // list's own: the list hears of them once.
    void FillDetached()
    {
        auto* model = new DiscoveryListModel;
        for (int i = 0; i < RowCount; ++i)
        {
            const int k = (i * 7919) % RowCount;
            wxVector<wxVariant> row;
            row.push_back(wxVariant(wxString::Format("Server %05d", (k * 31) % RowCount)));
            row.push_back(wxVariant(wxString::Format("10.%d.%d.%d", k / 65536, (k / 256) % 256, k % 256)));
            row.push_back(wxVariant(wxString::Format("Model %d", k % 97)));
            model->AppendItem(row);
        }
        list->AssociateModel(model);
        model->DecRef();
        wxYield();
    }

    void Fill(bool frozen = false)
    {
        if (frozen)
            list->Freeze();
        for (int i = 0; i < RowCount; ++i)
        {
            // Names and addresses in an order of their own, so that each
            // sort moves the rows.
            const int k = (i * 7919) % RowCount;
            wxVector<wxVariant> row;
            row.push_back(wxVariant(wxString::Format("Server %05d", (k * 31) % RowCount)));
            row.push_back(wxVariant(wxString::Format("10.%d.%d.%d", k / 65536, (k / 256) % 256, k % 256)));
            row.push_back(wxVariant(wxString::Format("Model %d", k % 97)));
            list->AppendItem(row);
        }
        if (frozen)
            list->Thaw();
        wxYield();
    }
};

void Report(const char* what, const std::vector<double>& runs)
{
    const double median = Median(runs);
    std::printf("%-34s median %8.2f ms  (target < %.0f ms) %s\n", what, median, TargetMs,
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

    std::vector<double> fill;
    std::vector<double> fillFrozen;
    std::vector<double> fillDetached;
    std::vector<double> sorts[3][2];
    std::vector<double> selectPlain;
    std::vector<double> selectSorted;
    for (int run = 0; run < runs; ++run)
    {
        {
            Fixture frozen;
            fillFrozen.push_back(TimeMs([&] { frozen.Fill(true); }));
        }
        {
            Fixture detached;
            fillDetached.push_back(TimeMs([&] { detached.FillDetached(); }));
        }
        Fixture fixture;
        fill.push_back(TimeMs([&] { fixture.Fill(); }));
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
                sorts[column][1 - ascending].push_back(TimeMs(
                    [&]
                    {
                        fixture.list->GetColumn(column)->SetSortOrder(ascending == 1);
                        fixture.list->GetModel()->Resort();
                        wxYield();
                    }));
            }
        }
        selectSorted.push_back(TimeMs(
            [&]
            {
                fixture.list->SelectRowAndNotify(RowCount - 1);
                wxYield();
            }));
    }

    std::printf("kvnui_bench: %d rows, %d runs\n", RowCount, runs);
    Report("fill", fill);
    Report("fill inside Freeze/Thaw", fillFrozen);
    Report("fill a model, then show it", fillDetached);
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
    wxEntryCleanup();
    return 0;
}
