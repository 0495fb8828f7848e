#pragma once

// Simulated servers for the scenes that connect: starts the simulator
// program that is built beside the host, on free loopback ports, and points
// the server-access client at it. Stopped when the host ends.

#include <string>

// The display texts a server sends for its scan settings, as part of a
// scenario's server entry, for servers whose scan page a scene shows. The
// client asks in the language of its locale.
#define KVN_SCENE_TEXTS_EN                                                                                   \
    "{\"LETTER\": \"Letter (8.5 x 11 in)\", \"A4\": \"A4 (210 x 297 mm)\", \"AUTO_PAGESIZE\": \"Auto\", "    \
    "\"PLATEN\": \"Glass\", \"ADF\": \"Document feeder\", \"COLOR\": \"Colour\", \"GRAYSCALE\": "            \
    "\"Grayscale\", "                                                                                        \
    "\"BLACK_WHITE\": \"Black and white\", \"PORTRAIT\": \"Portrait\", \"LANDSCAPE\": \"Landscape\"}"
#define KVN_SCENE_SERVER_TEXTS                                                                               \
    "\"languages\": [\"*\"], \"texts\": {\"en\": " KVN_SCENE_TEXTS_EN ", \"en_US\": " KVN_SCENE_TEXTS_EN     \
    ", \"en_GB\": " KVN_SCENE_TEXTS_EN "}"

// scenarioJson: a simulator scenario. False when the program is missing or
// does not come up in time.
bool StartSimulatedServers(const std::string& scenarioJson);

// Stops them (also done when the host ends).
void StopSimulatedServers();
