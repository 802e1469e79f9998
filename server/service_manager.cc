#include "service_manager.h"

#include <systemd/sd-daemon.h>

namespace quillet::server {

// sd_notify's answer is not acted on: a manager that cannot be told is no reason to stop serving.
void notify_ready() { (void)sd_notify(0, "READY=1"); }
void notify_stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace quillet::server
