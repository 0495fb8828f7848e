// DeviceDialog inside a program that already runs wx: the dialog with the
// scan panel shown modally, outputs cleared on entry, hand-backs while it
// is shown, and the extension's state afterwards.

#include "fakeitem.h"

#include "kvndatasource/kvnconfig.h"
#include "kvnui/kvnui.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "wiauiextension/cuiext2classobject.h"
#include "wiauiextension/cwiauiextension2.h"
#include "wiauiextension/kvnplugin.h"
#include "wiauiextension/kvnuidialog.h"
#include "wiauiextension/kvnwia2plugin.h"
#include "wiauiextension/modulelock.h"

#include <gtest/gtest.h>

#include <wx/button.h>

namespace
{

using kvntest::ButtonLabelled;

using wiauitest::FakeItem;

// Runs CWiaUIExtension2::DeviceDialog against fake items in the same process. The fixture builds a
// root with a feeder and a flatbed, and a DEVICEDIALOGDATA2 that points at it. Each fixture test
// registers a callback with ModalExpectations before it calls DeviceDialog; the callback acts
// while that call is still on the stack, on the dialog or through the extension's TransferJob. The
// outcome is then read from the structure and from the writes the fakes recorded. The last test
// builds a dialog through KVNWIA2Plugin without showing it, to check who holds the host.
KVNUI* PanelOf(wxWindow* dialog)
{
    for (wxWindow* child : dialog->GetChildren())
    {
        if (auto* panel = dynamic_cast<KVNUI*>(child))
            return panel;
    }
    return nullptr;
}

class DeviceDialogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A recent server that does not answer: the panel shows its message
        // instead of asking for a server first.
        KVNConfig config(wxS("kvn_config"));
        config.AddToRecentServer({"127.0.0.9", "Nobody", "Torvo"});
        m_folder = kvntest::MakeTempDir("dialog");
        m_folderName.Receive();
        *m_folderName.Receive() = SysAllocStringUtf8(m_folder);
        *m_fileName.Receive() = SysAllocStringUtf8("scan");
        // The root's list takes a counted reference to members of this fixture, so each child has
        // two: its own and the list's.
        m_root.children.push_back(ComPtr<IWiaItem2>(&m_feeder));
        m_root.children.push_back(ComPtr<IWiaItem2>(&m_flatbed));
    }
    // The children are declared after m_root and so are destroyed before it. The list has to let
    // go of them here, or its pointers would release items that no longer exist.
    void TearDown() override { m_root.children.clear(); }

    // Goes through the class object, as a COM client would. The caller owns the one reference
    // returned and has to Release it.
    CWiaUIExtension2* NewExtension()
    {
        CWiaUIExtension2* extension = nullptr;
        EXPECT_EQ(S_OK, CUIExt2ClassObject::Instance().CreateInstance(nullptr, IID_IWiaUIExtension2,
                                                                      reinterpret_cast<void**>(&extension)));
        return extension;
    }

    // Zeroes the structure, so the output fields start empty, then lends it the fixture's root and
    // strings. No reference is added and nothing is copied: the result is good only while the
    // fixture lives.
    DEVICEDIALOGDATA2 Data()
    {
        DEVICEDIALOGDATA2 data{};
        data.cbSize = sizeof(data);
        data.pIWiaItemRoot = &m_root;
        data.bstrFolderName = m_folderName.Get();
        data.bstrFilename = m_fileName.Get();
        return data;
    }

    FakeItem m_root{WIA_CATEGORY_ROOT};
    FakeItem m_feeder{WIA_CATEGORY_FEEDER};
    FakeItem m_flatbed{WIA_CATEGORY_FLATBED};
    std::string m_folder;
    BstrHolder m_folderName;
    BstrHolder m_fileName;
};

TEST_F(DeviceDialogTest, ClosingWithoutATransferReportsNoFile)
{
    CWiaUIExtension2* extension = NewExtension();
    DEVICEDIALOGDATA2 data = Data();
    // What an application left there from before must not read as a transfer.
    BSTR stale[1] = {nullptr};
    // A count of 3 with an array of one null entry on the stack: the extension has to overwrite
    // these values without reading or freeing through them.
    data.lNumFiles = 3;
    data.pbstrFilePaths = stale;
    data.pWiaItem = &m_feeder;

    kvntest::ModalExpectations modal;
    wxString title;
    bool hadPanel = false;
    // A failed ASSERT in the callback leaves just the callback, so hadPanel and title carry the
    // findings out to the test body.
    modal.ExpectShown(
        [&](wxDialog* dialog)
        {
            title = dialog->GetTitle();
            KVNUI* panel = PanelOf(dialog);
            hadPanel = panel != nullptr;
            ASSERT_TRUE(panel);
            // The panel fills the dialog, which took the panel's best size.
            EXPECT_EQ(dialog->GetClientSize(), panel->GetSize());
            // The user closes the dialog with its close box.
            dialog->Close();
        });
    EXPECT_EQ(S_OK, extension->DeviceDialog(&data));
    EXPECT_EQ("Kavenna", title);
    EXPECT_TRUE(hadPanel);
    EXPECT_EQ(0, data.lNumFiles);
    EXPECT_EQ(nullptr, data.pbstrFilePaths);
    EXPECT_EQ(nullptr, data.pWiaItem);
    EXPECT_EQ(2u, m_feeder.References()); // the test's and the root's list; none added or taken
    EXPECT_TRUE(m_flatbed.writes.empty());
    // A count of 0 shows that the closed dialog left no reference to the extension behind.
    EXPECT_EQ(0u, extension->Release());
}

TEST_F(DeviceDialogTest, AHandBackWhileTheDialogIsShownGoesToTheFlatbed)
{
    CWiaUIExtension2* extension = NewExtension();
    DEVICEDIALOGDATA2 data = Data();
    JobSettings settings;
    settings["ip"] = "127.0.0.2";
    settings["mailboxname"] = "";
    settings["password"] = "";
    settings["jobid"] = "500";
    // Starts as a failure, so a callback that never ran cannot pass for a successful hand-back.
    HRESULT handBack = E_UNEXPECTED;
    kvntest::ModalExpectations modal;
    modal.ExpectShown(
        [&](wxDialog* dialog)
        {
            handBack = extension->TransferJob(settings);
            dialog->EndModal(wxID_OK);
        });
    EXPECT_EQ(S_OK, extension->DeviceDialog(&data));
    EXPECT_EQ(S_OK, handBack);
    EXPECT_TRUE(m_feeder.writes.empty());
    ASSERT_EQ(1u, m_flatbed.writes.size());
    // The text "500" arrives as the number 500 in property 38918, while the empty text is still
    // written, as an empty string in 38916.
    EXPECT_EQ(500, m_flatbed.writes[0].at(38918).number);
    EXPECT_EQ("", m_flatbed.writes[0].at(38916).text);
    ASSERT_EQ(1, data.lNumFiles);
    // The folder and the base name "scan" come from Data(); the extension ".TIFF" is added on the
    // way.
    EXPECT_EQ(m_folder + "/scan.TIFF", BstrToUtf8(data.pbstrFilePaths[0]));
    EXPECT_EQ(static_cast<IWiaItem2*>(&m_flatbed), data.pWiaItem);
    // The results of a transfer are the caller's to free. The tests that end with no file have
    // nothing to give back.
    FreeDeviceDialogResults(data);
    EXPECT_EQ(0u, extension->Release());

    // Outside a dialog there is nothing to hand back to.
    CWiaUIExtension2* idle = NewExtension();
    EXPECT_EQ(E_INVALIDARG, idle->TransferJob(settings));
    idle->Release();
}

TEST_F(DeviceDialogTest, ADeviceWithoutAFlatbedTakesNoJob)
{
    // Rebuilds the list with the feeder alone. m_flatbed still exists, but can no longer be
    // reached from the root.
    m_root.children.clear();
    m_root.children.push_back(ComPtr<IWiaItem2>(&m_feeder));
    CWiaUIExtension2* extension = NewExtension();
    DEVICEDIALOGDATA2 data = Data();
    HRESULT handBack = E_UNEXPECTED;
    kvntest::ModalExpectations modal;
    modal.ExpectShown(
        [&](wxDialog* dialog)
        {
            handBack = extension->TransferJob(JobSettings{{"jobid", "1"}});
            dialog->EndModal(wxID_OK);
        });
    EXPECT_EQ(S_OK, extension->DeviceDialog(&data));
    // S_FALSE sets this case apart from E_INVALIDARG, the answer when no dialog is running.
    // DeviceDialog itself still returns S_OK, with no files.
    EXPECT_EQ(S_FALSE, handBack);
    EXPECT_TRUE(m_feeder.writes.empty());
    EXPECT_EQ(0, data.lNumFiles);
    extension->Release();
}

TEST_F(DeviceDialogTest, TwoDialogsOneAfterTheOtherAndTwoExtensionObjects)
{
    CWiaUIExtension2* first = NewExtension();
    CWiaUIExtension2* second = NewExtension();
    int shown = 0;
    // The first object runs twice, to show that one dialog leaves nothing behind that disturbs the
    // next; the second object then shows that the two do not get in each other's way.
    for (CWiaUIExtension2* extension : {first, first, second})
    {
        // A fresh structure for each pass, because the results of the one before have been freed.
        DEVICEDIALOGDATA2 data = Data();
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* dialog)
            {
                ++shown;
                EXPECT_TRUE(PanelOf(dialog));
                EXPECT_EQ(S_OK, extension->TransferJob(JobSettings{{"jobid", std::to_string(shown)}}));
                dialog->EndModal(wxID_OK);
            });
        EXPECT_EQ(S_OK, extension->DeviceDialog(&data));
        EXPECT_EQ(1, data.lNumFiles);
        FreeDeviceDialogResults(data);
    }
    EXPECT_EQ(3, shown);
    EXPECT_EQ(3u, m_flatbed.writes.size());
    // All three passes use the same folder and name, so existing files push the number up:
    // scan.TIFF, scan (2).TIFF, scan (3).TIFF.
    EXPECT_TRUE(kvntest::FileExists(m_folder + "/scan (3).TIFF"));
    first->Release();
    second->Release();
    // Read after both Release calls, since a living extension object may still count here.
    EXPECT_EQ(0, modulelock::Count());
}

TEST(KVNWIA2PluginTest, GetUIBuildsAnUnshownDialogWithThePanel)
{
    KVNWIA2Plugin plugin;
    KVNWIA2Plugin copy;
    // GetUI is called on the assigned copy, so a plugin has to keep working when it is copied by
    // value.
    copy = plugin;
    auto host = std::make_shared<KVNPlugin>(nullptr);
    wxDialog* dialog = copy.GetUI(host);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ("Kavenna", dialog->GetTitle());
    EXPECT_EQ(nullptr, dialog->GetParent());
    ASSERT_EQ(1u, dialog->GetIcons().GetIconCount());
    EXPECT_TRUE(dialog->GetIcons().GetIconByIndex(0).IsOk());
    EXPECT_TRUE(PanelOf(dialog));
    EXPECT_GT(host.use_count(), 1); // the dialog and its panel hold it
    // The dialog has no parent and was never shown, so the test has to delete it. Events are
    // pumped before the last count so that work still queued is done first.
    delete dialog;
    kvntest::PumpEvents();
    EXPECT_EQ(1, host.use_count());
}

} // namespace
