#pragma once

// Reads a host program's command line in main(), before the toolkit starts:
// --help and -h print the usage on standard output and end the program with
// 0, a bad command line says what is wrong on standard error and ends it
// with 2, both without a display. The program's table must hold the help
// switch (HostHelpSwitch()).
//
//   static const wxCmdLineEntryDesc options[] = {HostHelpSwitch(), ..., {wxCMD_LINE_NONE}};
//   wxCmdLineParser parser(options, argc, argv);
//   if (const int rc = CheckHostCommandLine(parser, "kvnhost", "what it does\n"); rc >= 0)
//       return rc;

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <cstdio>

inline wxCmdLineEntryDesc HostHelpSwitch()
{
    return {wxCMD_LINE_SWITCH,     "h", "help", "show this help and exit", wxCMD_LINE_VAL_NONE,
            wxCMD_LINE_OPTION_HELP};
}

// -1: go on; else the program's exit code.
inline int CheckHostCommandLine(wxCmdLineParser& parser, const char* program, const char* about)
{
    parser.SetLogo(wxString::FromUTF8(about));
    // Without an application object, the parser's complaints would go nowhere.
    wxMessageOutputStderr toStderr;
    wxMessageOutput* const previous = wxMessageOutput::Set(&toStderr);
    const int parsed = parser.Parse(false);
    wxMessageOutput::Set(previous);
    if (parsed == -1)
    {
        std::fputs(parser.GetUsageString().utf8_str().data(), stdout);
        return 0;
    }
    if (parsed != 0)
    {
        std::fprintf(stderr, "%s: bad command line (see %s --help)\n", program, program);
        return 2;
    }
    return -1;
}
