#pragma once
// Starting a program from a descriptor we hold, so the bytes that run are the bytes we verified.

#include <sys/types.h>

#include "platform/process_spawn.h"  // reapInBackground for the started installer

#include <string>
#include <vector>

namespace tarvel::platform {

// Starts the program held open in fd with the arguments, in a session of its own, standard streams on
// /dev/null and no other descriptor of ours. The child is not waited for here; *pid receives its id.
// False with *error set when it could not be started.
bool spawnFromDescriptor(int fd, const std::vector<std::string>& args, pid_t* pid, std::string* error);

}  // namespace tarvel::platform
