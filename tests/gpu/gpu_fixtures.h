// SPDX-License-Identifier: MIT
#pragma once

// Sysfs trees of typical GPUs, laid out as the kernel links them: the DRM
// class entry points into the device tree and the card's "device" link up to
// the PCI (or platform) device.

#include <initializer_list>
#include <string>

namespace vantrel::test {

// The device directory of a PCI GPU at pciDevice (for instance
// "0000:03:00.0"), below the bridge 0000:00:01.0.
inline std::string gpuDevicePath(const std::string& pciDevice) {
  return "sys/devices/pci0000:00/0000:00:01.0/" + pciDevice;
}

// A PCI GPU with its card, vendor and device IDs and driver link; the
// readings of each machine below add files to its device directory.
inline std::string pciGpu(const std::string& card, const std::string& pciDevice,
                          const std::string& vendor, const std::string& device,
                          const std::string& driver) {
  const std::string dir = gpuDevicePath(pciDevice);
  return dir + "/vendor: " + vendor + "\\n\n" + dir + "/device: " + device + "\\n\n" + dir +
         "/driver -> ../../../../bus/pci/drivers/" + driver + "\n" + "sys/bus/pci/drivers/" +
         driver + "/\n" + dir + "/drm/" + card + "/dev: 226:0\\n\n" + dir + "/drm/" + card +
         "/device -> ../../../" + pciDevice + "\n" + "sys/class/drm/" + card +
         " -> ../../devices/pci0000:00/0000:00:01.0/" + pciDevice + "/drm/" + card + "\n";
}

// An AMD discrete card: 1 GiB of 8 GiB VRAM in use, 37 % busy, its shader
// clock at 1850 MHz in hwmon (in Hz) and a different level in pp_dpm_sclk.
inline std::string amdDiscrete() {
  const std::string dir = gpuDevicePath("0000:03:00.0");
  return pciGpu("card1", "0000:03:00.0", "0x1002", "0x73bf", "amdgpu") + dir +
         "/product_name: AMD Radeon\\tRX 6800 XT \\n\n" + dir + "/gpu_busy_percent: 37\\n\n" + dir +
         "/mem_info_vram_used: 1073741824\\n\n" + dir + "/mem_info_vram_total: 8589934592\\n\n" +
         dir + "/mem_info_gtt_used: 5\\n\n" + dir + "/mem_info_gtt_total: 10\\n\n" + dir +
         "/hwmon/hwmon4/freq1_input: 1850000000\\n\n" + dir +
         "/pp_dpm_sclk: 0: 500Mhz\\n1: 2400Mhz *\\n\n";
}

// An AMD APU: no VRAM carve-out worth the name (total 0), 2 GiB of 16 GiB
// GTT in use, no hwmon clock, the current level in pp_dpm_sclk.
inline std::string amdApu() {
  const std::string dir = gpuDevicePath("0000:05:00.0");
  return pciGpu("card0", "0000:05:00.0", "0x1002", "0x1681", "amdgpu") + dir +
         "/product_name: AMD Radeon 680M\\n\n" + dir + "/gpu_busy_percent: 3\\n\n" + dir +
         "/mem_info_vram_used: 0\\n\n" + dir + "/mem_info_vram_total: 0\\n\n" + dir +
         "/mem_info_gtt_used: 2147483648\\n\n" + dir + "/mem_info_gtt_total: 17179869184\\n\n" +
         dir + "/pp_dpm_sclk: 0: 400Mhz\\n1: 1800Mhz *\\n2: 2200Mhz\\n\n";
}

// An Intel iGPU with two GTs: actual clocks 300 and 1200 MHz, requested
// clocks higher still (not consulted while an actual clock reads).
inline std::string intelTwoGts() {
  const std::string card = gpuDevicePath("0000:00:02.0") + "/drm/card0";
  return pciGpu("card0", "0000:00:02.0", "0x8086", "0x46a6", "i915") +
         gpuDevicePath("0000:00:02.0") + "/product_name: Intel Iris Xe\\n\n" + card +
         "/gt_act_freq_mhz: 300\\n\n" + card + "/gt_cur_freq_mhz: 1400\\n\n" + card +
         "/gt/gt0/rps_act_freq_mhz: 300\\n\n" + card + "/gt/gt0/rps_cur_freq_mhz: 1300\\n\n" +
         card + "/gt/gt1/rps_act_freq_mhz: 1200\\n\n" + card +
         "/gt/gt1/rps_cur_freq_mhz: 1300\\n\n";
}

// The directory of a platform device (for instance "soc/fb000000.gpu").
inline std::string platformDevicePath(const std::string& device) {
  return "sys/devices/platform/" + device;
}

// A DRM node (card0, renderD128) of the device in dir, which lies below
// sys/devices, with its class entry.
inline std::string drmNode(const std::string& dir, const std::string& node) {
  return dir + "/drm/" + node + "/device -> ../..\n" + "sys/class/drm/" + node + " -> ../../" +
         dir.substr(4) + "/drm/" + node + "\n";
}

// A platform device bound to a platform driver, with the DRM nodes given. A
// device described by the device tree has an of_node link into the
// firmware's copy of the tree, whose compatible list (entries each ended by a
// zero byte, in fixture notation: "arm,mali-bifrost\\0") names it.
inline std::string platformDevice(const std::string& device, const std::string& driver,
                                  const std::string& compatible,
                                  std::initializer_list<std::string> nodes) {
  const std::string dir = platformDevicePath(device);
  std::string up;  // from dir back to sys
  for (char c : "devices/platform/" + device) up += c == '/' ? "../" : "";
  up += "../";
  std::string tree = dir + "/driver -> " + up + "bus/platform/drivers/" + driver + "\n" +
                     "sys/bus/platform/drivers/" + driver + "/\n";
  if (!compatible.empty()) {
    tree += dir + "/of_node -> " + up + "firmware/devicetree/base/" + device + "\n" +
            "sys/firmware/devicetree/base/" + device + "/compatible: " + compatible + "\n";
  }
  for (const std::string& node : nodes) tree += drmNode(dir, node);
  return tree;
}

// An ARM platform GPU (Mali, panfrost): no PCI address, no vendor file, a
// devfreq clock in Hz, a card and a render node.
inline std::string armPlatformGpu() {
  return platformDevice("soc/fb000000.gpu", "panfrost",
                        "rockchip,rk3568-mali\\0arm,mali-bifrost\\0", {"card0", "renderD128"}) +
         platformDevicePath("soc/fb000000.gpu") + "/devfreq/fb000000.gpu/cur_freq: 600000000\\n\n";
}

// An NVIDIA card: the driver publishes no readings in sysfs.
inline std::string nvidiaCard() {
  return pciGpu("card0", "0000:01:00.0", "0x10de", "0x2204", "nvidia") +
         gpuDevicePath("0000:01:00.0") + "/product_name: from sysfs\\n\n";
}

}  // namespace vantrel::test
