// The server chooser of the scan panel driven through the display server,
// as a user drives it: after the server went away, choosing the line that
// is already chosen connects again, by pointer and by keys, and another
// line connects once, as it always did. The toolkit's
// list reports no change for that line, so only real input shows it. Real
// input goes to whatever lies under the pointer or has the focus on the
// shared display, so this runs in a program alone on it (CMakeLists.txt).

#include "kvnui/kvnui.h"

#include "hosts/guihost/guihostplugin.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnui/functionnotavailablepanel.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <memory>
#include <string>

namespace
{

const char* const kServers = R"({"servers": [
  {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500"},
  {"address": "127.0.0.3", "name": "Back Office", "model": "Torvo 5500"}]})";

// How a line is chosen: the chosen one again, or the next one.
enum class Input
{
    Pointer,
    Keys,
    KeysToTheNextLine,
};

const char* NameOf(Input input)
{
    switch (input)
    {
    case Input::Pointer:
        return "Pointer";
    case Input::Keys:
        return "Keys";
    default:
        return "KeysToTheNextLine";
    }
}

void PrintTo(Input input, std::ostream* out)
{
    *out << NameOf(input);
}

class ServerChooserDisplayTest : public ::testing::TestWithParam<Input>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.Start(kServers));
        auto config = KVNDataSource::Get().GetConfig();
        for (const char* ip : {"127.0.0.2", "127.0.0.3"})
        {
            KVNConfig::KVNConfigServerEntry entry;
            entry.ip = ip;
            entry.name = ip;
            entry.model = "Torvo";
            config->AddToRecentServer(entry);
            if (entry.ip == "127.0.0.2")
                config->SetCurrentServer(entry);
        }
        plugin = std::make_shared<GuiHostPlugin>(true, true, kvntest::MakeTempDir("saved").c_str());
        dialog = new wxDialog(nullptr, wxID_ANY, "Host", wxPoint(60, 60), wxSize(560, 640),
                              wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        panel = new KVNUI(dialog, plugin, nullptr);
        sizer->Add(panel, wxSizerFlags(1).Expand());
        dialog->SetSizer(sizer);
        ASSERT_TRUE(kvntest::ShowAndWait(dialog));
        dialog->Raise();
        chooser = kvntest::FindDescendant<wxChoice>(panel);
        ASSERT_TRUE(chooser);
    }

    void TearDown() override
    {
        if (dialog)
            kvntest::DestroyAndWait(dialog);
    }

    size_t Connects() const
    {
        const auto calls = plugin->Calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [](const std::string& call)
                                                 { return call.rfind("Connect", 0) == 0; }));
    }

    bool ListShown() const
    {
        gboolean shown = FALSE;
        g_object_get(G_OBJECT(chooser->GetHandle()), "popup-shown", &shown, nullptr);
        return shown != FALSE;
    }

    wxString MessageText()
    {
        return kvntest::FindDescendant<FunctionNotAvailablePanel>(panel)->GetMessageText()->GetLabel();
    }

    kvntest::TorvoSim sim;
    std::shared_ptr<GuiHostPlugin> plugin;
    wxWeakRef<wxDialog> dialog;
    KVNUI* panel = nullptr;
    wxChoice* chooser = nullptr;
};

TEST_P(ServerChooserDisplayTest, ChoosingAServerConnectsOnceEvenTheChosenOne)
{
    ASSERT_TRUE(
        kvntest::WaitFor([&] { return Connects() == 1 && panel->GetUIState() == KVNUI::Ready; }, 20000));
    ASSERT_TRUE(sim.DropLinks(0));
    ASSERT_TRUE(kvntest::WaitFor([&] { return panel->GetUIState() == KVNUI::Message; }, 20000));
    ASSERT_EQ(MessageText(), "The server has been disconnected.");
    ASSERT_EQ(chooser->GetSelection(), 0);
    ASSERT_EQ(plugin->Calls().front(), "Connect 127.0.0.2");
    const int line = GetParam() == Input::KeysToTheNextLine ? 1 : 0;

    wxUIActionSimulator input;
    if (GetParam() == Input::Pointer)
    {
        // The open list shows the chosen line over the chooser itself.
        input.MouseMove(chooser->GetScreenRect().GetPosition() + chooser->GetSize() / 2);
        ASSERT_TRUE(
            kvntest::WaitFor([&] { return wxFindWindowAtPoint(wxGetMousePosition()) == chooser; }, 5000));
        input.MouseClick();
        ASSERT_TRUE(kvntest::WaitFor([&] { return ListShown(); }, 5000)) << "the list opens";
        input.MouseClick();
    }
    else
    {
        chooser->SetFocus();
        ASSERT_TRUE(kvntest::WaitFor([&] { return wxWindow::FindFocus() == chooser; }, 5000));
        input.Char(WXK_SPACE);
        ASSERT_TRUE(kvntest::WaitFor([&] { return ListShown(); }, 5000)) << "the list opens";
        if (line == 1)
            input.Char(WXK_DOWN);
        input.Char(WXK_RETURN);
    }
    EXPECT_TRUE(kvntest::WaitFor([&] { return !ListShown(); }, 5000)) << "the list closes";
    EXPECT_TRUE(
        kvntest::WaitFor([&] { return Connects() == 2 && panel->GetUIState() == KVNUI::Ready; }, 20000))
        << Connects() << " connects, " << MessageText();
    kvntest::PumpEvents();
    EXPECT_EQ(chooser->GetSelection(), line);
    EXPECT_EQ(plugin->Calls().back(), line == 1 ? "Connect 127.0.0.3" : "Connect 127.0.0.2");
    EXPECT_EQ(Connects(), 2u) << "one choice, one connection";
}

INSTANTIATE_TEST_SUITE_P(Inputs, ServerChooserDisplayTest,
                         ::testing::Values(Input::Pointer, Input::Keys, Input::KeysToTheNextLine),
                         [](const ::testing::TestParamInfo<Input>& info)
                         { return std::string(NameOf(info.param)); });

} // namespace
