#pragma once

#include <string>

namespace tarvel {

// The program's per-user data folder as UTF-8 (config.json, profiles, log, dumps, output, upload
// queue): $APPDATA/Norbask/scanner, else $XDG_CONFIG_HOME/norbask-scanner, else
// $HOME/.config/norbask-scanner (a variable counts when set and not empty), else "" (the current
// folder). Nothing is created.
std::string dataFolder();

}  // namespace tarvel
