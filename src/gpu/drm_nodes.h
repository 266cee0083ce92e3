// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel {

// The names the DRM class and /dev/dri give a GPU's nodes, and the device
// nodes its processes hold open.

// A card ("card" and digits), not a connector or a render node.
bool isCardEntry(std::string_view name);

// A render node ("renderD" and digits).
bool isRenderNodeEntry(std::string_view name);

// A card or a render node: the device nodes a DRM client opens.
bool isDrmDeviceNode(std::string_view name);

// One of a card's connectors ("card0-DP-1", "card1-HDMI-A-1").
bool isConnectorEntry(std::string_view name);

// The directory of the DRM device nodes, as a descriptor's link names it.
inline constexpr std::string_view kDriDirectory = "/dev/dri/";

// "/dev/nvidia" and the minor number: the node of one NVIDIA GPU (the control
// and memory nodes are not).
bool isNvidiaDeviceNode(std::string_view target);

// The minor number of an NVIDIA GPU's node as a descriptor's link names it
// ("/dev/nvidia3" gives 3), or nothing for any other link.
std::optional<std::uint32_t> nvidiaNodeMinor(std::string_view target);

// The name of an NVIDIA GPU's node in its directory ("nvidia" and digits).
bool isNvidiaNodeEntry(std::string_view name);

// The "Device Minor" of the NVIDIA driver's information file of one GPU.
std::optional<std::uint32_t> parseNvidiaDeviceMinor(std::string_view information);

}  // namespace vantrel
