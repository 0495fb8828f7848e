// The device dialog's size against a mailbox of many jobs: a list of useful
// height showing the whole width of its columns, a dialog the user may
// resize, and no warning from the toolkit while it is laid out.

#include "tests/support/testenv.h"

#ifdef KVN_TEST_HAVE_SIMULATOR

#include "kvndatasource/kvnconfig.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/kvnui.h"
#include "tests/support/guitest.h"
#include "tests/support/torvofixture.h"
#include "wiauiextension/kvnplugin.h"
#include "wiauiextension/kvnwia2plugin.h"

#include <gtest/gtest.h>

#include <wx/dialog.h>
#include <wx/sizer.h>

#include <glib.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

// Shows the device dialog, not modally, on a simulated mailbox of forty jobs and measures its list
// once the layout has settled. ManyJobs writes the scenario the simulator serves, and the stored
// configuration names that server and a login for its mailbox. CountWarnings is installed before
// the dialog is built and adds to s_toolkitWarnings, which the test reads last, after the dialog
// is gone.
std::string ManyJobs(int count)
{
    std::string jobs;
    for (int i = 0; i < count; ++i)
    {
        if (!jobs.empty())
            jobs += ",";
        // Values follow from the index: job 0 has id 100, 1 page and size 400000000; job 39 has id
        // 139, 1 + 39 % 9 = 4 pages and size 399961000.
        jobs += "{\"id\":" + std::to_string(100 + i) + ",\"mailbox\":\"Sales\",\"name\":\"Job " +
                std::to_string(i) + "\",\"pages\":" + std::to_string(1 + i % 9) +
                ",\"syntheticSize\":" + std::to_string(400000000 - i * 1000) +
                ",\"finishTime\":" + std::to_string(1765800000 - i * 3600) + "}";
    }
    return R"({"servers":[{"address":"127.0.0.2","name":"Front Office","mailboxes":[{"id":"Sales","password":"1234"}],"jobs":[)" +
           jobs + "]}]}";
}

int s_toolkitWarnings = 0;

GLogWriterOutput CountWarnings(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    {
        // A length of -1 marks a field value as a NUL-terminated string, which the text comparison
        // needs. Three characters are compared, so any domain that starts with "Gtk" counts.
        for (gsize i = 0; i < count; ++i)
            if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length == -1 &&
                std::strncmp(static_cast<const char*>(fields[i].value), "Gtk", 3) == 0)
                ++s_toolkitWarnings;
    }
    // Passes each message on, counted or not, so the log output stays as it was.
    return g_log_writer_default(level, fields, count, data);
}

TEST(DeviceDialogLayoutTest, ManyJobsShowEightRowsAndWholeColumnsWithoutToolkitWarnings)
{
    // GLib allows the writer to be set once per program, and it stays for the rest of the process:
    // a second test here must not install its own.
    g_log_set_writer_func(CountWarnings, nullptr, nullptr);
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(ManyJobs(40)));
    {
        KVNConfig config(wxS("kvn_config"));
        config.AddToRecentServer({"127.0.0.2", "Front Office", "Torvo 4500"});
        config.SetCurrentServer({"127.0.0.2", "Front Office", "Torvo 4500"});
        config.SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Sales"), wxS("1234"));
    }
    auto host = std::make_shared<KVNPlugin>(nullptr);
    // The pointer owns the dialog, which has no parent to destroy it.
    std::unique_ptr<wxDialog> dialog(KVNWIA2Plugin().GetUI(host));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->HasFlag(wxRESIZE_BORDER)) << "the user may resize the dialog";
    dialog->Show();
    KVNUI* panel = kvntest::FindDescendant<KVNUI>(dialog.get());
    ASSERT_TRUE(panel);
    ASSERT_TRUE(kvntest::WaitFor([&] { return panel->GetUIState() == KVNUI::Ready; }, 30000));
    DVWDataViewListCtrl* list = kvntest::FindDescendant<DVWDataViewListCtrl>(dialog.get());
    ASSERT_TRUE(list);
    ASSERT_TRUE(kvntest::WaitFor([&] { return list->GetItemCount() == 40; }));
    // The dialog takes the panel's size when the page appears.
    wxSize settled;
    // Settled means two polls in a row with the same client size, a first column that has a width,
    // and a sizer minimum that fits the height. The first poll compares with an empty size, so it
    // takes at least two.
    ASSERT_TRUE(kvntest::WaitFor(
        [&]
        {
            const wxSize now = dialog->GetClientSize();
            const bool same = now == settled && list->GetColumn(0)->GetWidth() > 0;
            settled = now;
            return same && dialog->GetSizer()->CalcMin().y <= now.y;
        }));

    const wxRect row = list->GetItemRect(list->RowToItem(0));
    ASSERT_GT(row.height, 0);
    const int header = list->HeaderHeight();
    // The client height includes the header, so that is taken off first: with rows of 24 px, at
    // least 192 px must remain below it.
    EXPECT_GE(list->GetClientSize().y - header, 8 * row.height)
        << "list " << list->GetClientSize().y << " px high, rows of " << row.height;

    // Every column whole: header with its sort arrow and each cell, and all
    // columns within the list.
    int columns = 0;
    for (unsigned int c = 0; c < list->GetColumnCount(); ++c)
    {
        wxDataViewColumn* column = list->GetColumn(c);
        SCOPED_TRACE(column->GetTitle().utf8_string());
        EXPECT_LE(list->HeaderWidthNeeded(c), column->GetWidth());
        // Widths go by the column's place in the view, but cell texts are looked up by its model
        // column; the two indexes need not agree.
        for (int r = 0; r < list->GetItemCount(); ++r)
            EXPECT_LE(list->CellWidthNeeded(
                          c, list->GetTextValue(static_cast<unsigned int>(r), column->GetModelColumn())),
                      column->GetWidth());
        columns += column->GetWidth();
    }
    EXPECT_LE(columns, list->GetClientSize().x);

    // Made larger by the user, the list takes the room.
    const int listHeight = list->GetSize().y;
    // The new layout arrives through events, so the list's height is waited for rather than read
    // at once.
    dialog->SetSize(dialog->GetSize() + wxSize(80, 120));
    ASSERT_TRUE(kvntest::WaitFor([&] { return list->GetSize().y > listHeight; }));

    // Destroyed and pumped before the count is read, so warnings raised while the dialog is torn
    // down count too.
    dialog.reset();
    kvntest::PumpEvents();
    EXPECT_EQ(0, s_toolkitWarnings) << "the toolkit warned while the dialog was laid out";
}

} // namespace

#endif
