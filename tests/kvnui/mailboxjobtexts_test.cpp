// Texts the mailbox page builds, and the order of its job list.

#include "kvnui/joblistmodel.h"
#include "kvnui/mailboxjobtexts.h"

#include <gtest/gtest.h>

TEST(MailBoxJobTextsTest, DeleteQuestionTakesBothNamesInOnePass)
{
    const wxString question = wxS("You are about to delete image ^1 in mailbox ^2. Do you want to continue?");
    const struct
    {
        const char* job;
        const char* mailbox;
        const char* expected;
    } cases[] = {
        {"Invoice", "Sales",
         "You are about to delete image Invoice in mailbox Sales. Do you want to continue?"},
        // Markers inside the names stay as they are.
        {"Plan ^2", "Sales",
         "You are about to delete image Plan ^2 in mailbox Sales. Do you want to continue?"},
        {"Memo", "Box ^1", "You are about to delete image Memo in mailbox Box ^1. Do you want to continue?"},
        {"", "", "You are about to delete image  in mailbox . Do you want to continue?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailBoxJobTexts::FillDeleteQuestion(question, c.job, c.mailbox), c.expected) << c.job;
    EXPECT_EQ(MailBoxJobTexts::FillDeleteQuestion(wxS("^1^2^3^"), wxS("a"), wxS("b")), "ab^3^");
}

TEST(MailBoxJobTextsTest, SaveProgressByHostKind)
{
    const struct
    {
        bool acquireMode;
        bool async;
        const char* expected;
    } cases[] = {
        {true, false, "Acquiring..."},
        {true, true, "Acquiring... 40%"},
        {false, true, "Acquiring... 40%"},
        {false, false, "Saving To Disk... 40%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailBoxJobTexts::SaveProgressText(c.acquireMode, c.async, 40), c.expected);
}

TEST(JobListModelTest, DateColumnComparesTimesAndKeepsServerOrderOnTies)
{
    std::vector<KVNTypes::KVNScannedJob> jobs(4);
    const struct
    {
        int id;
        std::int64_t time;
        const char* text;
    } rows[] = {{1, 1000, "9/1/2024"}, {2, 2000, "10/1/2024"}, {3, 1000, "1/1/2024"}, {4, 50, "12/31/2023"}};
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        jobs[i].id = rows[i].id;
        jobs[i].finishTime.value = rows[i].time;
        jobs[i].finishTime.text = rows[i].text;
    }
    wxObjectDataPtr<JobListModel> model(new JobListModel);
    for (int c = 0; c < 4; ++c)
        model->AppendColumn("string");
    model->SetJobs(jobs);
    ASSERT_EQ(model->GetItemCount(), 4u);
    auto item = [&](unsigned row) { return model->GetItem(row); };
    EXPECT_LT(model->Compare(item(0), item(1), JobListModel::TimeColumn, true),
              0); // 1000 < 2000, "9/" > "10/"
    EXPECT_GT(model->Compare(item(0), item(1), JobListModel::TimeColumn, false), 0);
    EXPECT_GT(model->Compare(item(0), item(3), JobListModel::TimeColumn, true), 0);
    EXPECT_LT(model->Compare(item(0), item(2), JobListModel::TimeColumn, true), 0); // tie: server order
    EXPECT_LT(model->Compare(item(0), item(2), JobListModel::TimeColumn, false), 0);
    EXPECT_EQ(model->GetItemData(item(2)), 3u);
    model->Clear();
    EXPECT_EQ(model->GetItemCount(), 0u);
}
