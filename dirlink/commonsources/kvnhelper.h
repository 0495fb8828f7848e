#pragma once

// Helpers shared by the mapping library and the folder engine: the mailbox
// password files (RC4 under a key derived from the build's pass phrase), the
// folder icon and the install path.

#include <wx/string.h>

#include <cstdint>
#include <vector>

class wxWindow;
struct ServerSettings;

class KVNHelper
{
public:
    // Password files hold at most this many bytes; larger files are refused.
    static constexpr int kMaxPasswordFileSize = 4096;

    // Enciphers (encrypt true) or deciphers inputLength bytes. On success
    // *output receives a new[] array of the same length (the caller delete[]s
    // it), *outputLength that length, and true is returned; on failure both
    // outputs are left as they were.
    static bool CryptPasswordBuffer(const unsigned char* input, uint32_t inputLength, unsigned char** output,
                                    int32_t* outputLength, bool encrypt);

    // Creates or truncates the file and writes length bytes of data. Logs and
    // returns false when the file cannot be written or there is nothing to write.
    static bool WriteToPasswordFile(const char* path, const char* data, int length);

    // Reads the whole file into a new[] array (the caller delete[]s it).
    // *length is 0 and *buffer untouched when nothing was read: the file is
    // missing, empty, larger than kMaxPasswordFileSize or cannot be opened
    // (the last two are logged).
    static void ReadPasswordFromFile(const char* path, char** buffer, int* length);

    // Writes the password (UTF-8 and one zero byte, enciphered) to path. The
    // file is replaced only once the new content is complete; on any failure
    // the previous file stays and false is returned.
    static bool SavePassword(const wxString& password, const wxString& path);

    // Reads a password file. Returns true with the password set when the file
    // was read and deciphered (an empty or missing file gives an empty
    // password and true, password untouched); false, password untouched, when
    // the file exists but cannot be read or deciphered.
    static bool ReadPassword(const wxString& path, wxString& password);

    // The configuration directory followed by "Dirlink" (inDirlinkFolder) or
    // "VIZ", without a trailing separator; creates it when missing. Returns
    // true when the folder exists afterwards.
    static bool GetPasswordDirectory(wxString& folder, bool inDirlinkFolder);

    // The registered installation folder with one trailing separator, or the
    // empty text when none is registered.
    static wxString GetInstallPath();

    // Marks the folder with iconFile (reset false) or gives it the standard
    // folder icon again (reset true), then tells the shell. Returns non-zero
    // when the folder's Desktop.ini could be made read-only and system at the end;
    // 0 at once for a folder that is gone or is a link at its name.
    static int SetFolderIconIni(const wxString& folder, const wxString& iconFile, bool reset);

    // After a mapping was changed or removed: gives a folder that no mapping
    // in servers names any more, and that still exists, the standard folder
    // icon again. False when that could not be done.
    static bool ResetIconOfUnmappedFolder(const std::vector<ServerSettings>& servers, const wxString& folder);

    // Label text fitting, built into the mapping library only (it needs a
    // display): see dirlink/ui/textfitting.cpp.
    static wxString FitTextToWidth(wxString& text, wxWindow* window);
    static wxString FitTextByCharacter(const wxString& text, wxWindow* window);
};
