// The devices the machine registry records: the ids it takes, ids that
// differ only in case as one device, and a registry that cannot be read.

#include "wiaservicefixture.h"

namespace
{

using wiatest::ServiceProcess;

WiaDeviceRegistration Device(const std::string& id, const std::string& name)
{
    WiaDeviceRegistration device{};
    device.deviceId = id;
    device.friendlyName = name;
    device.driverLibrary = "/opt/kavenna/lib/libdriver.so";
    GuidFromString("{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}", device.driverClsid);
    device.uiExtensionClsid = GUID_NULL;
    device.portName = "kvn://current-server";
    return device;
}

class DeviceRegistry : public testing::Test
{
protected:
    void SetUp() override
    {
        m_registry = kvntest::MakeTempDir("deviceregistry") + "/registry";
        ::setenv("KVN_REGISTRY_FILE", m_registry.c_str(), 1);
    }
    std::string m_registry;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(DeviceId, HoldsNoWhiteSpaceNoSyntaxAndOnlyUtf8)
{
    struct Case
    {
        const char* label;
        std::string id;
        bool taken;
    };
    const Case cases[] = {
        {"ASCII", "KVN0000", true},
        {"letters beyond ASCII", "Sc\xC3\xA4nner-\xE6\x97\xA5", true},
        {"punctuation", "a-b_c.d:e", true},
        {"empty", "", false},
        {"space", "KVN 1", false},
        {"tab", "KVN\t1", false},
        {"no-break space",
         "KVN\xC2\xA0"
         "1",
         false},
        {"em space", "KVN\xE2\x80\x83", false},
        {"ideographic space", "\xE3\x80\x80KVN", false},
        {"line separator", "KVN\xE2\x80\xA8", false},
        {"next line", "KVN\xC2\x85", false},
        {"surrogate", "S\xED\xA0\x80", false},
        {"overlong", "K\xC0\xAF", false},
        {"above U+10FFFF", "K\xF4\x90\x80\x80", false},
        {"Latin-1", "K\xE4", false},
        {"key syntax", "a[b]", false},
        {"value syntax", "a=b", false},
        {"list syntax", "a;b", false},
        {"key path syntax", "a\\b", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.taken, wiaregistry::IsDeviceId(c.id));
    }
}

// Key names compare without case: an id that differs from a registered one
// only in case names that device's key, and is refused rather than listed
// twice; a list that names one key twice is read once.
TEST_F(DeviceRegistry, IdsThatDifferOnlyInCaseAreOneDevice)
{
    ASSERT_TRUE(wiaregistry::WriteDevice(Device("KVN0000", "Front desk")));
    const std::string before = kvntest::ReadFile(m_registry);
    std::string error;
    EXPECT_FALSE(wiaregistry::WriteDevice(Device("kvn0000", "Back office"), error));
    EXPECT_TRUE(Has(error, "the id kvn0000 names the registered device KVN0000")) << error;
    EXPECT_TRUE(before == kvntest::ReadFile(m_registry)) << kvntest::ReadFile(m_registry);

    ASSERT_TRUE(wiaregistry::WriteDevice(Device("KVN0000", "Back office")));
    error.clear();
    std::vector<WiaDeviceRegistration> devices = wiaregistry::ReadDevices(error);
    ASSERT_EQ(1u, devices.size()) << error;
    EXPECT_EQ("Back office", devices[0].friendlyName);

    // As an earlier version wrote it.
    std::string twice = kvntest::ReadFile(m_registry);
    const std::string list = "Devices=KVN0000\n";
    ASSERT_NE(std::string::npos, twice.find(list));
    twice.replace(twice.find(list), list.size(), "Devices=KVN0000;kvn0000;;KVN0000\n");
    kvntest::WriteFile(m_registry, twice);
    devices = wiaregistry::ReadDevices(error);
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ("KVN0000", devices[0].deviceId);
    ASSERT_TRUE(wiaregistry::WriteDevice(Device("KVN0001", "Second")));
    EXPECT_TRUE(Has(kvntest::ReadFile(m_registry), "Devices=KVN0000;KVN0001\n"))
        << kvntest::ReadFile(m_registry);
}

// A registry with a line that is not UTF-8 is not read as empty: the
// reader says which file and line, and no registration writes over it.
TEST_F(DeviceRegistry, ARegistryThatCannotBeReadIsNamedAndKept)
{
    ASSERT_TRUE(wiaregistry::WriteDevice(Device("KVN0000", "Front desk")));
    const std::string file = "; Installed by k\xE4venna setup\n" + kvntest::ReadFile(m_registry);
    kvntest::WriteFile(m_registry, file);
    std::string error;
    EXPECT_TRUE(wiaregistry::ReadDevices(error).empty());
    EXPECT_EQ("cannot read the machine registry " + m_registry + ": line 1 is not UTF-8", error);
    error.clear();
    EXPECT_FALSE(wiaregistry::WriteDevice(Device("KVN0001", "Second"), error));
    EXPECT_TRUE(Has(error, "line 1 is not UTF-8")) << error;
    EXPECT_TRUE(file == kvntest::ReadFile(m_registry));
}

TEST(DeviceRegistryService, SaysWhichRegistryItCannotRead)
{
    ServiceProcess service;
    const std::string registry = service.Folder() + "/registry";
    kvntest::WriteFile(registry, "[SYSTEM\\CurrentControlSet\\Control\\StillImage]\nDevices=KVN0000\xFF\n");
    ASSERT_TRUE(service.Start()) << kvntest::ReadFile(service.Folder() + "/stderr");
    const std::string says = "cannot read the machine registry " + registry + ": line 2 is not UTF-8";
    EXPECT_TRUE(Has(kvntest::ReadFile(service.Folder() + "/stderr"), says))
        << kvntest::ReadFile(service.Folder() + "/stderr");
    EXPECT_TRUE(service.TraceHas(says)) << service.Trace();
}

} // namespace
