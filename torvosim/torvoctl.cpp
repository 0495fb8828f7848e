// torvoctl: sends one command to a running torvosim's control channel and
// prints the answer. For diagnosis and the demonstration.
//
//   torvoctl --port N ping
//   torvoctl --port N addJob server=127.0.0.2 'job={"name":"Invoice","mailbox":"Sales"}'
//   torvoctl --print addJob server=0 name=Invoice   (the request, not sent)
//   torvoctl --port N '{"cmd":"callLog","after":0}'

#include "torvosim/controlclient.h"
#include "torvosim/jsonparse.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace
{

const char* const kUsage =
    "Usage: torvoctl [--port N] [--print] COMMAND [KEY=VALUE ...]\n"
    "       torvoctl [--port N] [--print] '{\"cmd\": ...}'\n"
    "Sends one command to the control channel of a running torvosim on 127.0.0.1 and\n"
    "prints the answer. The port defaults to $TORVOSIM_CONTROL_PORT. Each VALUE is read\n"
    "as JSON when the whole of it is JSON (12, true, null, \"text\", {...}, [...]), else\n"
    "as a string (Sales, 127.0.0.2, 12abc).\n"
    "  --print  print the request instead of sending it\n"
    "Commands: see docs/torvosim.md. Exit status 0 when the simulator answered ok,\n"
    "1 when it did not or could not be reached, 2 for a bad command line.\n";

// Succeeds only when the whole text is one JSON value. The parser's own error text is dropped,
// because the callers either print their own message or take the text as a plain string.
bool ParseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    // "127.0.0.2" is not the number 127.0 followed by something else.
    builder["failIfExtra"] = true;
    std::string errors;
    return torvosim::ParseJson(builder, text, value, errors);
}

} // namespace

int main(int argc, char** argv)
{
    long port = 0;
    bool print = false;
    // Read before the options so that --port overrides it. Text that is no number gives 0, which
    // the range check below refuses.
    if (const char* env = std::getenv("TORVOSIM_CONTROL_PORT"))
        port = std::strtol(env, nullptr, 10);
    int i = 1;
    for (; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A --port with nothing after it fails this test and ends as an unknown option with status
        // 2.
        if (arg == "--port" && i + 1 < argc)
            port = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--print")
            print = true;
        else if (arg.rfind("--", 0) == 0)
        {
            std::fprintf(stderr, "torvoctl: unknown option %s (see torvoctl --help)\n", arg.c_str());
            return 2;
        }
        else
            break;
    }
    // Parsing stopped at the first argument that is no option. Options must therefore come before
    // the command; after it they are taken as KEY=VALUE pairs.
    if (i >= argc)
    {
        std::fputs("torvoctl: name a command (see torvoctl --help)\n", stderr);
        return 2;
    }
    // Only sending needs a port, so --print works without one.
    if (!print && (port <= 0 || port > 65535))
    {
        std::fputs(
            "torvoctl: give the control port with --port N or TORVOSIM_CONTROL_PORT (see torvoctl --help)\n",
            stderr);
        return 2;
    }
    Json::Value request(Json::objectValue);
    const std::string first = argv[i];
    if (!first.empty() && first[0] == '{')
    {
        if (!ParseJson(first, request) || !request.isObject())
        {
            std::fprintf(stderr, "torvoctl: not a JSON object: %s\n", first.c_str());
            return 2;
        }
    }
    else
    {
        request["cmd"] = first;
        for (++i; i < argc; ++i)
        {
            const std::string pair = argv[i];
            // The first equals sign splits the pair, so a value may hold more of them: filter=a=b
            // gives the key filter and the value a=b. An empty key is refused.
            const auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0)
            {
                std::fprintf(stderr, "torvoctl: expected KEY=VALUE, got %s\n", pair.c_str());
                return 2;
            }
            Json::Value value;
            const std::string text = pair.substr(eq + 1);
            if (!ParseJson(text, value))
                value = text;
            // A key given twice keeps its last value.
            request[pair.substr(0, eq)] = value;
        }
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    if (print)
    {
        std::cout << Json::writeString(writer, request) << std::endl;
        return 0;
    }
    torvosim::ControlClient client;
    std::string error;
    Json::Value answer;
    // Call runs only after Connect succeeded, and error holds the text of whichever failed.
    if (!client.Connect(static_cast<unsigned short>(port), error) || !client.Call(request, answer, error))
    {
        std::fprintf(stderr, "torvoctl: %s\n", error.c_str());
        return 1;
    }
    std::cout << Json::writeString(writer, answer) << std::endl;
    // Only a JSON true counts as success; the type is tested first because asBool would also
    // convert a number. The answer is printed before this lookup, which adds a null "ok" when
    // there is none.
    return answer["ok"].isBool() && answer["ok"].asBool() ? 0 : 1;
}
