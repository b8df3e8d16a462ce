#pragma once

// The build's version record; every program gets its own, generated at build
// time (SYSTEM_CONFIG is the program's name).
namespace version {
extern const char* SOFTWARE;
extern const char* SOFTWARE_HASH;
extern const char* SYSTEM_NAME;
extern const char* SYSTEM_CONFIG;
extern const char* HARDWARE;
}  // namespace version
