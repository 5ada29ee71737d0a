// The identity of this machine's operating system installation, which stays the same from boot
// to boot and differs between machines: on this host the systemd machine ID (/etc/machine-id,
// the MachineGuid value on Windows). Tidewell's own state files carry it so that a file copied
// in from another machine is recognised as not this one's. Thread-safe.
#pragma once

#include <QString>

namespace platform {

// The machine ID as written (32 hexadecimal digits on this host); empty when it cannot be read
// (a container without one), which then matches only another empty one.
QString machineIdentity();

}  // namespace platform
