#pragma once

// Tells the service manager (systemd, Type=notify) how the service is doing, through the socket
// it names in NOTIFY_SOCKET. Without one, as when started by hand, each call does nothing.

namespace quillet::server {

void notify_ready();     // accepting connections
void notify_stopping();  // shutting down: no new connections, requests in flight finishing

}  // namespace quillet::server
