// The mapping file KVN_Dirlink.xml, read through the form that takes a path
// (the mutex-holding form only adds the lock around it).
#include "dirlink/common/xmlreadwrite.h"

#include "fuzz/fileinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = fuzzfiles::WorkFolder() + "KVN_Dirlink.xml";
    fuzzfiles::WriteBytes(path, data, size);
    ServerSettingsList servers;
    XMLReadWrite::ReadServerSettingsFromXML(fuzzfiles::ToWx(path), servers);
    for (const ServerSettings& server : servers)
        for (const auto& [id, folder] : server.m_mapMappedFolders)
            (void)folder.m_strFolder.length();
    return 0;
}
