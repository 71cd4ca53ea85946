// Walks over USB configuration descriptor sets as devices return them: the
// transfer kind of an endpoint, and the rewrite of UAS mass-storage
// interfaces for servers that cannot carry them. Neither walk reads past the
// bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

// The transfer kind of endpoint `endpointAddress` in the configuration whose
// value is `configuration`: urb::pipeIsochronous, pipeInterrupt (also for
// control endpoints), pipeBulk, or pipeUnknown. Never reads past `length`.
uint8_t endpointKind(const uint8_t* descriptors, size_t length, uint32_t configuration, uint8_t endpointAddress);

// In a configuration descriptor set, turns every mass-storage interface that
// speaks USB Attached SCSI into its bulk-only form (for servers that cannot
// carry UAS). Never reads beyond `length`; returns how many were rewritten.
int rewriteUaspInterfaces(uint8_t* data, uint32_t length);
