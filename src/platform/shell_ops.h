#pragma once
// Folder operations that the Windows shell performs in one call. They
// return 0 or an errno value.
#include <string>

namespace tw {

// Removes a file or a whole folder tree; a missing path is success.
int ShellDelete(const std::string& path);
// Copies a file or a folder tree to the path "to" (the copy's own name),
// overwriting files and merging into folders that exist.
int ShellCopy(const std::string& from, const std::string& to);
// Renames; across file systems copies and then deletes the source.
int ShellMove(const std::string& from, const std::string& to);

// Denies every access to the folder (mode 000) while a run owns it;
// UnlockFolder adds the owner's read, write and execute rights back.
int LockFolder(const std::string& path, std::string* message = nullptr);
int UnlockFolder(const std::string& path, std::string* message = nullptr);

// True when the path (or its nearest existing parent) lies on a network
// file system (NFS, SMB/CIFS, AFS, ...).
bool IsNetworkPath(const std::string& path);
// Shares are mounted by the system here; always ENOTSUP, with a message for
// the caller's debug output.
int LoginNetworkShare(const std::string& share, const std::string& user,
                      const std::string& password, std::string* message = nullptr);

}  // namespace tw
