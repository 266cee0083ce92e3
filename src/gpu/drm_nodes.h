// SPDX-License-Identifier: MIT
#pragma once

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

}  // namespace vantrel
