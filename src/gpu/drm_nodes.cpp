// SPDX-License-Identifier: MIT
#include "gpu/drm_nodes.h"

#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::string_view kCard = "card";
constexpr std::string_view kRender = "renderD";
constexpr std::string_view kNvidiaNodePrefix = "/dev/nvidia";
constexpr std::string_view kNvidiaEntry = "nvidia";
constexpr std::uint64_t kLargestMinor = 0xfffff;  // the kernel's minor numbers have 20 bits

}  // namespace

bool isCardEntry(std::string_view name) {
  // The digit test covers the whole rest of the name, so "card0" passes while the connector
  // "card0-DP-1" fails at its dash.
  return startsWith(name, kCard) && isAllDigits(name.substr(kCard.size()));
}

bool isRenderNodeEntry(std::string_view name) {
  return startsWith(name, kRender) && isAllDigits(name.substr(kRender.size()));
}

bool isDrmDeviceNode(std::string_view name) {
  return isCardEntry(name) || isRenderNodeEntry(name);
}

bool isConnectorEntry(std::string_view name) {
  // The search for the dash starts after "card": "card1-HDMI-A-1" matches at its first dash, while
  // "card1" has none.
  return startsWith(name, kCard) && name.find('-', kCard.size()) != std::string_view::npos;
}

bool isNvidiaDeviceNode(std::string_view target) {
  // The length check turns away the bare prefix, and the digit test turns away names such as
  // "/dev/nvidiactl".
  return startsWith(target, kNvidiaNodePrefix) && target.size() > kNvidiaNodePrefix.size() &&
         isAllDigits(target.substr(kNvidiaNodePrefix.size()));
}

std::optional<std::uint32_t> nvidiaNodeMinor(std::string_view target) {
  if (!isNvidiaDeviceNode(target)) return std::nullopt;
  auto minor = parseUnsigned(target.substr(kNvidiaNodePrefix.size()), 10);
  // A name made of digits can still be out of range: "/dev/nvidia1048576" is one past the limit
  // and gives nothing. The check also keeps the narrowing to 32 bits lossless.
  if (!minor || *minor > kLargestMinor) return std::nullopt;
  return static_cast<std::uint32_t>(*minor);
}

bool isNvidiaNodeEntry(std::string_view name) {
  return startsWith(name, kNvidiaEntry) && name.size() > kNvidiaEntry.size() &&
         isAllDigits(name.substr(kNvidiaEntry.size()));
}

std::optional<std::uint32_t> parseNvidiaDeviceMinor(std::string_view information) {
  std::optional<std::uint32_t> minor;
  // Returning true moves on to the next line, false ends the scan. The first "Device Minor" line
  // therefore decides, even when its value is unreadable or too large and the result stays empty.
  forEachLine(information, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimView(line.substr(0, colon)) != "Device Minor")
      return true;
    auto value = parseUnsigned(trimView(line.substr(colon + 1)), 10);
    if (value && *value <= kLargestMinor) minor = static_cast<std::uint32_t>(*value);
    return false;
  });
  return minor;
}

}  // namespace vantrel
