// SPDX-License-Identifier: MIT
#include "gpu/drm_nodes.h"

#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::string_view kCard = "card";
constexpr std::string_view kRender = "renderD";
constexpr std::string_view kNvidiaNodePrefix = "/dev/nvidia";

}  // namespace

bool isCardEntry(std::string_view name) {
  return startsWith(name, kCard) && isAllDigits(name.substr(kCard.size()));
}

bool isRenderNodeEntry(std::string_view name) {
  return startsWith(name, kRender) && isAllDigits(name.substr(kRender.size()));
}

bool isDrmDeviceNode(std::string_view name) {
  return isCardEntry(name) || isRenderNodeEntry(name);
}

bool isConnectorEntry(std::string_view name) {
  return startsWith(name, kCard) && name.find('-', kCard.size()) != std::string_view::npos;
}

bool isNvidiaDeviceNode(std::string_view target) {
  return startsWith(target, kNvidiaNodePrefix) && target.size() > kNvidiaNodePrefix.size() &&
         isAllDigits(target.substr(kNvidiaNodePrefix.size()));
}

}  // namespace vantrel
