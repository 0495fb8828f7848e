// Texts the mailbox page builds, and the order of its job list.

#include "kvnui/joblistmodel.h"
#include "kvnui/mailboxjobtexts.h"

#include <gtest/gtest.h>

#include <iterator>

// Checks the texts and the job list model directly, with no window and no server. The text tests
// run tables of inputs through MailBoxJobTexts, and one feeds the output of SaveProgressText back
// into PercentIn, so the two formats must change together. Each model test appends four text
// columns before it calls SetJobs, then reads the rows back. Sorting happens in two places that
// must agree: SetJobs stores the rows in an order, and Compare gives the order of any two of them.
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
    // Two replacements in a row would fail here: filling ^1 and then ^2 turns the job "Plan ^2"
    // into "Plan Sales", and the opposite order turns the mailbox "Box ^1" into "Box Memo".
    for (const auto& c : cases)
        EXPECT_EQ(MailBoxJobTexts::FillDeleteQuestion(question, c.job, c.mailbox), c.expected) << c.job;
    // Adjacent markers are both filled, while the unknown ^3 and the lone caret at the end are
    // copied unchanged.
    EXPECT_EQ(MailBoxJobTexts::FillDeleteQuestion(wxS("^1^2^3^"), wxS("a"), wxS("b")), "ab^3^");
}

TEST(MailBoxJobTextsTest, SaveProgressByHostKind)
{
    // All four combinations. Only acquiring without async leaves the percentage out, and "Saving
    // To Disk" needs both flags off; async alone already gives the acquiring text.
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

// The percentage a progress text carries back out, for the progress bar;
// texts without one (or with a number that is no percentage) give -1.
TEST(MailBoxJobTextsTest, PercentComesBackOutOfAProgressText)
{
    // A number counts only between a blank and a percent sign, with text ahead of it:
    // "Acquiring...94%" lacks the blank, "Scanning Page 2..." the sign and "94%" the text. Both 0
    // and 100 are valid, which is why "none" has to be -1.
    const struct
    {
        const char* text;
        int expected;
    } cases[] = {
        {"Acquiring... 94%", 94},
        {"Saving To Disk... 0%", 0},
        {"Acquiring... 100%", 100},
        {"Acquiring...", -1},
        {"Scanning Page 2...", -1},
        {"Acquiring... 101%", -1},
        {"Acquiring... 1000%", -1},
        {"Acquiring...94%", -1},
        {"Acquiring... %", -1},
        {"94%", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailBoxJobTexts::PercentIn(c.text), c.expected) << c.text;
    // The async form is used because it carries the percentage; the values cover one, two and
    // three digits.
    for (int percent : {0, 7, 40, 100})
        EXPECT_EQ(MailBoxJobTexts::PercentIn(MailBoxJobTexts::SaveProgressText(false, true, percent)),
                  percent);
}

TEST(JobListModelTest, DateColumnComparesTimesAndKeepsServerOrderOnTies)
{
    std::vector<KVNTypes::KVNScannedJob> jobs(4);
    // The texts are chosen to disagree with the times. Sorted as text, "1/1/2024" would come first
    // and "9/1/2024" last; by time, job 4 (50) is first and job 2 (2000) last.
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
    // Data view models are reference counted and start with a count of one; the pointer takes over
    // that reference and releases it at the end of the test.
    wxObjectDataPtr<JobListModel> model(new JobListModel);
    for (int c = 0; c < 4; ++c)
        model->AppendColumn("string");
    // Without a sort column the rows keep the order of the vector, so row 0 is job 1 and row 2 is
    // job 3.
    model->SetJobs(jobs);
    ASSERT_EQ(model->GetItemCount(), 4u);
    auto item = [&](unsigned row) { return model->GetItem(row); };
    EXPECT_LT(model->Compare(item(0), item(1), JobListModel::TimeColumn, true),
              0); // 1000 < 2000, "9/" > "10/"
    EXPECT_GT(model->Compare(item(0), item(1), JobListModel::TimeColumn, false), 0);
    EXPECT_GT(model->Compare(item(0), item(3), JobListModel::TimeColumn, true), 0);
    EXPECT_LT(model->Compare(item(0), item(2), JobListModel::TimeColumn, true), 0); // tie: server order
    // Still negative when descending: the direction does not reverse a tie, so job 1 stays ahead
    // of job 3, both at 1000.
    EXPECT_LT(model->Compare(item(0), item(2), JobListModel::TimeColumn, false), 0);
    // The item's data is the job's id, not its row: row 2 holds id 3.
    EXPECT_EQ(model->GetItemData(item(2)), 3u);
    model->Clear();
    EXPECT_EQ(model->GetItemCount(), 0u);
}

TEST(JobListModelTest, RowsAreStoredInTheOrderOfTheListsDateSort)
{
    // The store sorts its rows itself, by every column: stored in the list's
    // order, the rows must also be in the order Compare gives, ties
    // included. Names compare with case ("B" before "a"), pages as texts.
    std::vector<KVNTypes::KVNScannedJob> jobs(5);
    const std::int64_t times[] = {1000, 2000, 1000, 50, 1000};
    const char* names[] = {"b", "a", "B", "b", "a"};
    // Compared as texts these run 1, 10, 2, 9, 9, so job 2 with ten pages comes before job 3 with
    // two.
    const std::int32_t pages[] = {9, 10, 2, 9, 1};
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        // Ids count from 1 in arrival order, so the id lists below can be read against the arrays
        // above.
        jobs[i].id = static_cast<std::int32_t>(i + 1);
        jobs[i].finishTime.value = times[i];
        jobs[i].fileName = names[i];
        jobs[i].pageCount = pages[i];
    }
    // Ties differ by column. Times descending give 2, then the three jobs at 1000 in arrival order
    // (1, 3, 5), then 4. Names descending are the exact reverse of names ascending, ties included.
    const struct
    {
        unsigned int column;
        bool ascending;
        std::vector<unsigned int> ids;
    } cases[] = {
        {JobListModel::Unsorted, true, {1, 2, 3, 4, 5}},
        {JobListModel::TimeColumn, false, {2, 1, 3, 5, 4}},
        {JobListModel::TimeColumn, true, {4, 1, 3, 5, 2}},
        // Equal texts in arrival order, reversed when descending.
        {JobListModel::NameColumn, true, {3, 2, 5, 1, 4}},
        {JobListModel::NameColumn, false, {4, 1, 5, 2, 3}},
        {JobListModel::PagesColumn, true, {5, 2, 3, 1, 4}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "column " << c.column << (c.ascending ? " up" : " down"));
        wxObjectDataPtr<JobListModel> model(new JobListModel);
        for (int column = 0; column < 4; ++column)
            model->AppendColumn("string");
        model->SetJobs(jobs, c.column, c.ascending);
        std::vector<unsigned int> ids;
        for (unsigned int row = 0; row < model->GetItemCount(); ++row)
            ids.push_back(static_cast<unsigned int>(model->GetItemData(model->GetItem(row))));
        EXPECT_EQ(ids, c.ids);
        // Unsorted stands for no column, so there is no order to ask Compare about; the id check
        // above is enough.
        if (c.column == JobListModel::Unsorted)
            continue;
        // Written as row + 1 < count because the count is unsigned, and count - 1 would wrap
        // around on an empty model. The comparison must be strictly negative: a zero between
        // neighbours would leave their order undecided.
        for (unsigned int row = 0; row + 1 < model->GetItemCount(); ++row)
            EXPECT_LT(model->Compare(model->GetItem(row), model->GetItem(row + 1), c.column, c.ascending), 0)
                << "row " << row;
    }
}

// A job's name shows in the list on one line and in the order of its
// characters: "evil", U+202E, "gnp.exe" must not read "evilexe.png".
TEST(JobListModelTest, NamesShowWithoutTheirHiddenCharacters)
{
    // Each hidden character is replaced by one U+FFFD rather than dropped, so the reader can see
    // that something was there. The isolate case therefore shows two marks, one for each end.
    const struct
    {
        const char* what;
        const wchar_t* name;
        const wchar_t* shown;
    } cases[] = {
        {"a right-to-left override", L"evil\u202Egnp.exe", L"evil\uFFFDgnp.exe"},
        {"an isolate and its end", L"\u2067report\u2069.pdf", L"\uFFFDreport\uFFFD.pdf"},
        {"a line break", L"page\n2", L"page\uFFFD2"},
        {"a plain name", L"Quarterly report", L"Quarterly report"},
    };
    std::vector<KVNTypes::KVNScannedJob> jobs(std::size(cases));
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        jobs[i].id = static_cast<std::int32_t>(i + 1);
        jobs[i].fileName = cases[i].name;
    }
    wxObjectDataPtr<JobListModel> model(new JobListModel);
    for (int c = 0; c < 4; ++c)
        model->AppendColumn("string");
    model->SetJobs(jobs);
    // Row and case numbers match because SetJobs was given no sort column.
    for (unsigned row = 0; row < jobs.size(); ++row)
    {
        SCOPED_TRACE(cases[row].what);
        wxVariant value;
        model->GetValueByRow(value, row, 0);
        EXPECT_EQ(value.GetString(), wxString(cases[row].shown));
    }
}
