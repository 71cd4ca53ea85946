// The server's device record (MSG_DEVICE_INFO) read into a DeviceEvent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "events/LinkPayloads.h"
#include "wire/DeviceRecord.h"

// Smallest payload a device record has: everything up to the first
// interface's protocol byte.
constexpr uint32_t deviceInfoBasePayload = wire::deviceRecord::basePayload;

// Fills the fields the record carries (the connection's own fields are left
// alone). False when the message is shorter than the base record, or than
// its header says.
bool readDeviceInfo(const uint8_t* message, size_t length, DeviceEvent& device);

// For a message whose header the framing has checked against its length.
bool readDeviceInfo(const uint8_t* message, DeviceEvent& device);
