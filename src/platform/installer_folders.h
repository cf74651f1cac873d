#pragma once
// The private folders an installer is downloaded into, and clearing away those of earlier runs.

#include <string>

namespace tarvel::platform {

// The user's temporary folder: $TMPDIR when it is an absolute path to a folder, else /tmp.
std::string userTempFolder();

// Creates the folder readable and writable by us alone; false when it exists already or cannot be made.
bool createPrivateFolder(const std::string& path);

// In parent, removes every folder whose name begins with prefix and that is a real folder (not a link)
// owned by us, after deleting the entries in it that are not folders (a link inside is removed itself,
// never what it names). Folders holding a subfolder stay. Every failure is ignored.
void removeOwnedFolders(const std::string& parent, const std::string& prefix);

}  // namespace tarvel::platform
