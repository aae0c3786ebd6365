// Tells why a device on USB could not be reached when the library only says
// "not found": discovery skips devices it cannot open, so a user without
// access to the USB device nodes (no udev rule for them) sees no devices.
#pragma once

// True when a Quillomat device is on the bus that this process may not open.
bool UsbAccessDenied();
