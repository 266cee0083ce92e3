// SPDX-License-Identifier: MIT
#pragma once

// A small but complete machine for end-to-end reliability runs: two CPUs, two
// processes (one a DRM client), a network interface with the default route, a
// disk, a temperature sensor, a power zone, an AMD GPU and a Mali of the
// system-on-chip (whose client is known by its node), plus statfs and NVIDIA
// fixture files. Every snapshot kind has records to write from it.

#include <map>
#include <string>

#include "support/harness.h"

namespace vantrel::test {

// In this raw string each \n, \t and \0 stays two characters, and a real line break ends an entry.
// Contents follow the first colon and space, since paths such as intel-rapl:0 hold bare colons; an
// arrow marks a link and a closing slash a directory. Entries lean on each other and must change
// together: uid 1000 of process 42 is alice in passwd, disk 8:0 recurs in io.stat, descriptor 5
// names the PCI slot of card0, descriptor 6 has no drm-pdev and is tied to card1 through
// renderD129, and each cpu total sums both CPUs, as 7 = 3 + 4.
inline constexpr const char* kSmallSystem = R"(
proc/uptime: 12345.67 23456.78\n
proc/loadavg: 0.52 0.58 0.59 1/234 567\n
proc/stat: cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 50 10 15 200 25 3 3 4 4 5\ncpu1 50 10 15 200 25 3 4 4 5 5\nintr 1\nctxt 99\nbtime 1700000000\nprocs_running 2\nprocs_blocked 0\n
proc/meminfo: MemTotal:        8000000 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\nBuffers:          100000 kB\nCached:          2000000 kB\nSwapTotal:       1000000 kB\nSwapFree:         500000 kB\n
proc/cpuinfo: processor\t: 0\ncpu MHz\t\t: 2400.000\n\nprocessor\t: 1\ncpu MHz\t\t: 3600.500\n\n
proc/net/dev: Inter-|   Receive                            |  Transmit\n face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n  eth0: 123456 100 0 0 0 0 0 0 654321 200 0 0 0 0 0 0\n
proc/net/route: Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\neth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n
proc/mounts: /dev/sda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n
proc/1/stat: 1 (init) S 0 1 1 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 1 0 10 100000000 500 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n
proc/1/status: Name:\tinit\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n
proc/42/stat: 42 (my (odd) prog) R 1 42 42 0 -1 4194304 10 0 0 0 7 3 0 0 20 0 1 0 5000 200000 300 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n
proc/42/status: Name:\tprog\nUid:\t1000\t1000\t1000\t1000\n
proc/42/fd/5 -> /dev/dri/renderD128
proc/42/fdinfo/5: pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t7\ndrm-engine-gfx:\t123456 ns\ndrm-memory-vram:\t2048 KiB\ndrm-resident-vram:\t4096 KiB\n
proc/77/stat: 77 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 3 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n
proc/77/status: Name:\tkworker\nUid:\t0\t0\t0\t0\n
passwd: root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n
udev: E:MEMORY_DEVICE_0_SPEED_MTS=4800\nE:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=4800\n
statfs: 4096 100 40 30\n/home 4096 200 100 90\n
nvidia: 00000000:01:00.0\tNVIDIA Test\t37.5\t1000000\t8000000\t1500\n
sys/devices/system/cpu/online: 0-1\n
sys/devices/system/cpu/present: 0-1\n
sys/devices/system/cpu/cpu0/topology/core_id: 0\n
sys/devices/system/cpu/cpu0/topology/physical_package_id: 0\n
sys/devices/system/cpu/cpu0/topology/cluster_cpus_list: 0\n
sys/devices/system/cpu/cpu0/topology/thread_siblings_list: 0\n
sys/devices/system/cpu/cpu0/cache/index3/level: 3\n
sys/devices/system/cpu/cpu0/cache/index3/type: Unified\n
sys/devices/system/cpu/cpu0/cache/index3/shared_cpu_list: 0-1\n
sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq: 4000000\n
sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq: 2400000\n
sys/devices/system/cpu/cpu1/topology/core_id: 1\n
sys/devices/system/cpu/cpu1/topology/physical_package_id: 0\n
sys/devices/system/cpu/cpu1/topology/cluster_cpus_list: 1\n
sys/devices/system/cpu/cpu1/topology/thread_siblings_list: 1\n
sys/devices/system/cpu/cpu1/cache/index3/level: 3\n
sys/devices/system/cpu/cpu1/cache/index3/type: Unified\n
sys/devices/system/cpu/cpu1/cache/index3/shared_cpu_list: 0-1\n
sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq: 3000000\n
sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq: 2000000\n
sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq: 2400000\n
sys/devices/system/cpu/cpufreq/policy0/affected_cpus: 0\n
sys/devices/system/cpu/cpufreq/policy1/scaling_cur_freq: 2000000\n
sys/devices/system/cpu/cpufreq/policy1/affected_cpus: 1\n
sys/devices/platform/disk0/uevent: DRIVER=sd\n
sys/devices/platform/disk0/block/sda/stat:     100 0 2000 10 50 0 1000 5 0 20 15 0 0 0 0\n
sys/devices/platform/disk0/block/sda/dev: 8:0\n
sys/devices/platform/disk0/block/sda/size: 1000000\n
sys/devices/platform/disk0/block/sda/removable: 0\n
sys/devices/platform/disk0/block/sda/device -> ../..
sys/class/block/sda -> ../../devices/platform/disk0/block/sda
sys/devices/virtual/net/eth0/operstate: up\n
sys/devices/virtual/net/eth0/statistics/rx_bytes: 123456\n
sys/devices/virtual/net/eth0/statistics/tx_bytes: 654321\n
sys/class/net/eth0 -> ../../devices/virtual/net/eth0
sys/devices/platform/k10temp/hwmon/hwmon0/name: k10temp\n
sys/devices/platform/k10temp/hwmon/hwmon0/temp1_input: 45250\n
sys/devices/platform/k10temp/hwmon/hwmon0/temp1_label: Tctl\n
sys/class/hwmon/hwmon0 -> ../../devices/platform/k10temp/hwmon/hwmon0
sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/name: package-0\n
sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/energy_uj: 123456789\n
sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/max_energy_range_uj: 262143328850\n
sys/class/powercap/intel-rapl:0 -> ../../devices/virtual/powercap/intel-rapl/intel-rapl:0
sys/devices/pci0000:00/0000:03:00.0/vendor: 0x1002\n
sys/devices/pci0000:00/0000:03:00.0/device: 0x73bf\n
sys/devices/pci0000:00/0000:03:00.0/uevent: DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n
sys/devices/pci0000:00/0000:03:00.0/gpu_busy_percent: 12\n
sys/devices/pci0000:00/0000:03:00.0/mem_info_vram_used: 1048576\n
sys/devices/pci0000:00/0000:03:00.0/mem_info_vram_total: 8589934592\n
sys/devices/pci0000:00/0000:03:00.0/pp_dpm_sclk: 0: 500Mhz\n1: 1800Mhz *\n
sys/devices/pci0000:00/0000:03:00.0/drm/card0/dev: 226:0\n
sys/class/drm/card0 -> ../../devices/pci0000:00/0000:03:00.0/drm/card0
sys/devices/pci0000:00/0000:03:00.0/drm/card0/device -> ../..
sys/devices/platform/soc/fb000000.gpu/driver -> ../../../../bus/platform/drivers/panfrost
sys/bus/platform/drivers/panfrost/
sys/devices/platform/soc/fb000000.gpu/of_node -> ../../../../firmware/devicetree/base/soc/gpu@fb000000
sys/firmware/devicetree/base/soc/gpu@fb000000/compatible: rockchip,rk3568-mali\0arm,mali-bifrost\0
sys/devices/platform/soc/fb000000.gpu/devfreq/fb000000.gpu/cur_freq: 800000000\n
sys/devices/platform/soc/fb000000.gpu/drm/card1/device -> ../..
sys/devices/platform/soc/fb000000.gpu/drm/renderD129/device -> ../..
sys/class/drm/card1 -> ../../devices/platform/soc/fb000000.gpu/drm/card1
sys/class/drm/renderD129 -> ../../devices/platform/soc/fb000000.gpu/drm/renderD129
proc/42/fd/6 -> /dev/dri/renderD129
proc/42/fdinfo/6: pos:\t0\nflags:\t02100002\ndrm-driver:\tpanfrost\ndrm-client-id:\t9\ndrm-engine-fragment:\t5000 ns\ndrm-cycles-fragment:\t400\ndrm-resident-memory:\t64 KiB\n
cgroup/cpu.stat: usage_usec 9000\nuser_usec 6000\nsystem_usec 3000\nnice_usec 0\n
cgroup/cpu.pressure: some avg10=1.50 avg60=0.75 avg300=0.20 total=123456\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n
cgroup/system.slice/cgroup.events: populated 1\nfrozen 0\n
cgroup/system.slice/cpu.stat: usage_usec 5000\nuser_usec 4000\nsystem_usec 1000\nnr_periods 10\nnr_throttled 3\nthrottled_usec 40\n
cgroup/system.slice/memory.current: 4096\n
cgroup/system.slice/pids.current: 7\n
cgroup/system.slice/io.stat: 8:0 rbytes=1000 wbytes=2000 rios=1 wios=2 dbytes=0 dios=0\n
cgroup/system.slice/io.pressure: some avg10=2.00 avg60=1.00 avg300=0.50 total=900\nfull avg10=1.00 avg60=0.50 avg300=0.25 total=800\n
cgroup/system.slice/app-gnome-firefox-4242.scope/cgroup.events: populated 1\nfrozen 0\n
cgroup/system.slice/app-gnome-firefox-4242.scope/cpu.stat: usage_usec 30\nuser_usec 20\nsystem_usec 10\n
)";

// The tree above, with the two fixture files switched on.
inline std::map<std::string, std::string> smallSystemEnvironment(const FixtureTree& tree) {
  // Start from the settings that any fixture tree gets and add to a local copy, so nothing set
  // below reaches other callers. Tests that build a bare tree by hand, such as the sensor and
  // power zone ones, call fixtureEnvironment directly, because their trees hold no statfs or
  // nvidia file for a setting to name.
  auto env = fixtureEnvironment(tree);
  // The name must match the statfs entry at the top level of the tree text; renaming one without
  // the other leaves the setting pointing at a file that is not there. Being outside sys/, this
  // file is also among those the hostile tree test swaps one at a time for a FIFO, an endless file
  // and a file of separators. That test builds the environment once and changes the file in place,
  // which works because the setting holds a path and not contents.
  env["ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH"] = tree.path("statfs");
  // As only the path is stored, a test may write its own contents over the nvidia entry after
  // applying the tree, and the child started later reads those. The entry is one line of
  // tab-separated fields with the bus ID first. Its 00000000:01:00.0 differs from the AMD card's
  // 0000:03:00.0, so the two stand for separate devices; giving both the same slot would blur
  // that.
  env["ZORVIK_SYSTEM_STATS_NVIDIA_FIXTURE_PATH"] = tree.path("nvidia");
  // Callers get their own map and edit it: one test puts garbage into a single setting and needs
  // the others to stay valid, another turns absolute paths into relative ones. The latter cuts off
  // the tree's root and the slash after it, so with a root of /tmp/t the value /tmp/t/nvidia
  // becomes nvidia, and the child must then run with the root as its working directory. A path
  // added here should therefore lie under the tree's root, or that test leaves it absolute. The
  // map holds plain text and does not keep the tree alive, so the tree must outlast each child run
  // with it.
  return env;
}

}  // namespace vantrel::test
