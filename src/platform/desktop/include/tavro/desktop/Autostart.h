#pragma once
// "Start with the desktop": the controller's XDG autostart entry in the
// user's $XDG_CONFIG_HOME/autostart/ (default ~/.config/autostart/), which the
// desktop runs at login. Enabling copies the installed entry (share/tavro/
// autostart/ beside the program's bin/, which starts it with --hidden), or
// writes an equal one for a program that is not installed; disabling removes
// it. Errors are returned as text, nothing else is touched.
// Threading: any thread (one at a time).

#include <string>

namespace tavro::desktop {

/// The entry's file name, the same in every folder.
inline constexpr const char* kAutostartEntryName = "tavro-apcontroller.desktop";

/// The user's autostart folder.
std::string autostartFolder();

/// Whether the desktop starts the controller at login (the entry exists and
/// is not switched off by Hidden=true or X-GNOME-Autostart-enabled=false).
bool autostartEnabled();

/// Creates or removes the entry; `program` is the controller's executable.
bool setAutostartEnabled(bool enabled, const std::string& program, std::string& error);

}  // namespace tavro::desktop
