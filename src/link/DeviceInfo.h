// The server's device record (MSG_DEVICE_INFO) read into a DeviceEvent.
#pragma once

#include <cstdint>

#include "app/payloads/Payloads.h"

// Smallest payload a device record has: everything up to the first
// interface's protocol byte.
constexpr uint32_t deviceInfoBasePayload = 226;

// Fills the fields the record carries (the connection's own fields are left
// alone). False when the message is shorter than the base record.
bool readDeviceInfo(const uint8_t* message, DeviceEvent& device);
