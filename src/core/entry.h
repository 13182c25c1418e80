// The process entry's checks and the intrusion-detection launcher.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// True when every character of the path is an ASCII letter or digit, "_",
// "\", "/", "." or "-".
bool IsPlainExecutablePath(std::string_view path);

// True when the /proc entry `name` (under `proc_root`) is a process whose
// executable is exactly the intrusion-detection engine and that runs as root
// (real and effective user 0, from its "status"); prints its id then. Any
// user may run the engine's file, but a copy running as anyone else guards
// nothing and must not keep the agent from starting the real one.
bool GetProcessLink(const std::string& name, const std::string& proc_root = "/proc");
// True when a process of the engine is already running.
bool IsProcessExist(const std::string& proc_root = "/proc");

// Runs the engine through "sh -c" with its output appended to its log file
// (relative to the working directory) and waits for it. When that file can't
// be opened the whole process ends with status 1.
void runFalco();

// The entry: root check, executable path check, working directory, settings,
// the engine launcher, then the daemon. Every failure is logged; the answer is
// the process's exit status: 0 after a normal shutdown, 1 when start-up
// failed, so that a service manager sees the failure.
int Entry(int argc, char** argv);

}  // namespace vexa
