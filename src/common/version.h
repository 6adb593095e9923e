// The program's version, as the help, the banner and the MQTT device show it.
#pragma once

inline const char* const VERSION = "v4.0-gemini";
