#pragma once

#include <string>

namespace tarvel {

// The data folder the environment asks for: $APPDATA/Norbask/scanner, else
// $XDG_CONFIG_HOME/norbask-scanner, else $HOME/.config/norbask-scanner (a variable counts when set and
// not empty; a relative one is taken from the start folder), else "" (none asked for). Its bytes are
// the environment's (chooseDataFolder refuses a name that is not UTF-8). Nothing is created.
std::string configuredDataFolder();

// The program's per-user data folder (config.json, profiles, log, dumps, output, upload queue): the
// one settleDataFolder chose; before that (and in programs that never settle one) the configured
// folder, or the start folder when none is configured. Always absolute; nothing is created.
std::string dataFolder();

// One level of a folder whose parent exists: true when it is a directory already or is made now
// (0700), or by someone else meanwhile; otherwise false with errno saying why (ENOTDIR for a path
// that is no directory).
bool makeFolderLevel(const std::string& folder);

struct DataFolderChoice {
    std::string folder;   // the data folder in use
    std::string refused;  // the configured folder that could not be made or written, else empty
    std::string reason;   // why it could not
};

// Makes `configured` with every missing level (0700) and checks that files can be made in it; when
// that fails, or nothing is configured, `fallback` stands in (as it is: it is not created).
DataFolderChoice chooseDataFolder(const std::string& configured, const std::string& fallback);

// chooseDataFolder of the configured folder with the start folder as the fallback, made the data
// folder of the process: every later dataFolder() returns it. The first call decides (call it at
// start, before other threads); later calls return the same choice.
DataFolderChoice settleDataFolder();

}  // namespace tarvel
