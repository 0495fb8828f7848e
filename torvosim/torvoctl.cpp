// torvoctl: sends one command to a running torvosim's control channel and
// prints the answer. For diagnosis and the demonstration.
//
//   torvoctl --port N ping
//   torvoctl --port N addJob server=0 'job={"name":"Invoice","mailbox":"Sales"}'
//   torvoctl --port N '{"cmd":"callLog","after":0}'

#include "torvosim/controlclient.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace
{

const char* const kUsage =
    "Usage: torvoctl [--port N] COMMAND [KEY=VALUE ...]\n"
    "       torvoctl [--port N] '{\"cmd\": ...}'\n"
    "Sends one command to the control channel of a running torvosim on 127.0.0.1 and\n"
    "prints the answer. The port defaults to $TORVOSIM_CONTROL_PORT. Each VALUE is read\n"
    "as JSON when it is valid JSON (numbers, true, objects...), else as a string.\n"
    "Commands: see docs/torvosim.md. Exit status 0 when the simulator answered ok.\n";

bool ParseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

} // namespace

int main(int argc, char** argv)
{
    long port = 0;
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
        if (arg == "--port" && i + 1 < argc)
            port = std::strtol(argv[++i], nullptr, 10);
        else
            break;
    }
    if (i >= argc || port <= 0 || port > 65535)
    {
        std::fputs(kUsage, stderr);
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
            request[pair.substr(0, eq)] = value;
        }
    }
    torvosim::ControlClient client;
    std::string error;
    Json::Value answer;
    if (!client.Connect(static_cast<unsigned short>(port), error) || !client.Call(request, answer, error))
    {
        std::fprintf(stderr, "torvoctl: %s\n", error.c_str());
        return 1;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    std::cout << Json::writeString(writer, answer) << std::endl;
    return answer["ok"].asBool() ? 0 : 1;
}
