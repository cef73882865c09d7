#pragma once
// Path names and the file-system calls the other modules need. Paths are
// UTF-8 with "/" as the separator. Functions that report failure with false
// leave errno set to the reason.
#include <string>
#include <string_view>
#include <vector>

namespace tw {

constexpr char kPathDelim = '/';

// Folder of the running executable, with a trailing "/". Language files and
// the summary template are installed beside the programs.
std::string ProgramFolder();
std::string ExecutablePath();
// $TIDEWELL_CONFIG_DIR, else $XDG_DATA_HOME/Tidewell/, else
// ~/.local/share/Tidewell/; trailing "/". Not created here.
std::string DefaultConfigFolder();
// $XDG_CONFIG_HOME, else ~/.config/: where the desktop and systemd look for
// a user's autostart entries and units. Trailing "/".
std::string UserConfigHome();
// Where the local sockets and the single-instance lock live:
// $XDG_RUNTIME_DIR, else /tmp/tidewell-<uid>/ (created mode 0700). The
// fallback is refused (empty result) when someone else owns it or others may
// write to it, since sockets there are trusted. Trailing "/".
std::string RuntimeDir();

std::string IncludeTrailingPathDelimiter(std::string_view path);
// The path with every symbolic link, "." and ".." resolved; "" when some
// part of it does not exist.
std::string RealPathOf(const std::string& path);
// Keeps a lone "/".
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// Folder part with its trailing "/" ("" when there is none).
std::string ExtractFilePath(std::string_view path);
// Folder part without the trailing "/" (except for the root).
std::string ExtractFileDir(std::string_view path);
std::string ExtractFileName(std::string_view path);
// Extension with its dot (".txt"); "" when the name has none.
std::string ExtractFileExt(std::string_view path);
// ext includes the dot, or is "" to remove the extension.
std::string ChangeFileExt(std::string_view path, std::string_view ext);

bool FileExists(const std::string& path);  // an entry that is not a folder
bool DirectoryExists(const std::string& path);
// Creates the folder and its missing parents (mode 0777 minus umask; 0700
// inside the private folder, see private_files.h).
bool ForceDirectories(const std::string& path);
bool DeleteFile(const std::string& path);
// Removes an empty folder.
bool RemoveDir(const std::string& path);
// Replaces an existing target file (unlike the Windows call).
bool RenameFile(const std::string& old_path, const std::string& new_path);

// Windows-style mask: "*" any run of characters, "?" one character, all
// else literal; "*.*" matches every name, with or without a dot. Matching is
// case-sensitive, as the local file system is.
bool MatchesMask(std::string_view name, std::string_view mask);
// Names (not paths) of the entries of one folder that match the mask,
// sorted by name, without "." and "..". Folders are listed only on request.
std::vector<std::string> FindFiles(const std::string& folder, std::string_view mask,
                                   bool include_folders = false);

}  // namespace tw
