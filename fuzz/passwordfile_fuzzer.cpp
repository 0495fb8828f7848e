// A mailbox password file, read as the engine and the mapping layer read it.
// Whatever it holds, reading must not fail badly, and a password that was
// read must come back unchanged through a file the system writes itself.
#include "dirlink/commonsources/kvnhelper.h"

#include "fuzz/fileinput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = fuzzfiles::WorkFolder() + "KVN_fuzz_Sales.viz";
    fuzzfiles::WriteBytes(path, data, size);

    char* bytes = nullptr;
    int length = -1;
    KVNHelper::ReadPasswordFromFile(path.c_str(), &bytes, &length);
    if (length < 0 || (length > 0 && bytes == nullptr) || length > KVNHelper::kMaxPasswordFileSize)
        std::abort();
    delete[] bytes;

    wxString password;
    if (!KVNHelper::ReadPassword(fuzzfiles::ToWx(path), password))
        return 0;
    const std::string again = fuzzfiles::WorkFolder() + "KVN_fuzz_again.viz";
    if (!KVNHelper::SavePassword(password, fuzzfiles::ToWx(again)))
        std::abort();
    wxString reread;
    if (!KVNHelper::ReadPassword(fuzzfiles::ToWx(again), reread) || reread != password)
        std::abort();
    return 0;
}
