#include "kvndatasource/kvndatasource.h"

#include "kvndatasource/kvnconfig.h"
#include "kvnservices/devpreferences.h"
#include "kvnservices/kvnservicesutil.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

namespace
{

// The whole life of the process's instance, in one test so that the first
// call is really the first of this process.
TEST(KVNDataSourceTest, OneInstanceWhoseConfigurationIsWrittenOnlyWhenSaved)
{
    const std::string file = (KVNServicesUtil::GetConfigDirectory() + "kvn_config").ToStdString();
    ASSERT_FALSE(kvntest::FileExists(file));

    KVNDataSource& first = KVNDataSource::Get();
    EXPECT_EQ(&first, &KVNDataSource::Get());
    auto config = first.GetConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config, KVNDataSource::Get().GetConfig());
    EXPECT_TRUE(first.GetDevPreferences());

    EXPECT_TRUE(config->GetMailBoxAutoLoginState()) << "defaults without a file";
    EXPECT_EQ(config->GetFilePath().ToStdString(), file);
    EXPECT_FALSE(kvntest::FileExists(file));
    config->SetValue("K", "V", false);
    EXPECT_FALSE(kvntest::FileExists(file));
    config->Flush();
    EXPECT_TRUE(kvntest::FileExists(file));
}

} // namespace
