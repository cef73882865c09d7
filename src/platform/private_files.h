#pragma once
// The program's own folder is private to its user. The configuration folder
// holds passwords, keys, server names and logs, so whatever the platform
// layer creates inside it is for the owner only, whatever the umask: folders
// 0700, files 0600. Everywhere else (the sync folders the user names,
// downloaded files) new entries keep the usual modes less the umask.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tw {

// Declares the private folder (the configuration folder); "" declares none.
void SetPrivateFolder(const std::string& folder);
// The declared folder with a trailing "/", or "".
std::string PrivateFolder();
// The path is the private folder or lies inside it (compared as text:
// every caller builds its paths from the configuration folder's).
bool InPrivateFolder(const std::string& path);

// The mode to create a file or a folder at path with: `mode` outside the
// private folder, only its owner bits inside it.
uint32_t CreationMode(const std::string& path, uint32_t mode);

// fopen for files the program writes for itself (logs, e-mail bodies,
// debug output): a file created inside the private folder gets mode 0600,
// and one found there with wider modes loses its group and other bits.
// Elsewhere a new file gets 0666 less the umask, as fopen does. Modes "r",
// "w", "a" with "+", "b" and "x" as fopen takes them.
std::FILE* OpenFile(const std::string& path, const char* mode);

// Takes group and other rights away from the private folder and from those
// of its sub-folders that exist (names relative to it). Nothing deeper is
// walked: a folder that only its owner can enter hides what lies below.
// Returns one text ("path: reason") per folder that could not be tightened.
std::vector<std::string> TightenPrivateFolder(const std::vector<std::string>& sub_folders);

}  // namespace tw
