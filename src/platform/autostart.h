#pragma once
// Start with the user's session: the desktop's autostart entry
// "$XDG_CONFIG_HOME/autostart/tidewell.desktop" (default ~/.config/...).
#include <string>

namespace tw {

std::string AutoStartEntryPath();
// True when the entry exists with a non-empty Exec line and the desktop has
// not switched it off (Hidden=true or X-GNOME-Autostart-enabled=false).
bool AutoStartEnabled();
// Writes the entry with Exec= the program path (quoted as the entry format
// asks), or removes it. False when the file cannot be written or removed.
bool SetAutoStart(bool enable, const std::string& program_path);

}  // namespace tw
