#pragma once

// Names and version this client shows to people and to the system log.
namespace product {
constexpr const char* title = "Korvaldimex Client";
constexpr const char* version = "6.0.2";
constexpr const char* tagline = "Use USB devices over a network";
}  // namespace product
