// Readiness and stopping notices to the service manager, which names its
// socket in NOTIFY_SOCKET (a unix datagram socket, "@" for the abstract
// namespace). The variable is taken out of the environment at start-up, so
// that no child (a baseline script, the intrusion-detection engine) can speak
// to the service manager in the agent's name.
#pragma once

#include <string>
#include <string_view>

namespace vexa::service {

// Reads NOTIFY_SOCKET and removes it from the environment. Call first thing
// in main, before any thread exists (changing the environment is not
// thread-safe).
void TakeNotifySocket();

// The socket taken, or empty when the agent does not run under a service
// manager that wants notices.
const std::string& NotifySocket();

// "READY=1" with a status line; after that, "STOPPING=1". Each is sent at
// most once. False when there is no socket or sending failed (the agent runs
// on either way).
bool NotifyReady(std::string_view status);
bool NotifyStopping();

// Sends one datagram to the socket (exposed for tests).
bool SendNotice(const std::string& socket, std::string_view text);

}  // namespace vexa::service
