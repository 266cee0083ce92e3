// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// Where every data source lives. Each collector owns its own copy.
struct SourcePaths {
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string passwdPath = "/etc/passwd";
  std::string rootPath = "/";
  std::string udevDataPath = "/run/udev/data/+dmi:id";
  std::string nvidiaFixturePath;
  std::string statfsFixturePath;
  std::string drmDevicePath = "/dev/dri";  // a reader watches its nodes for opens
  // The unified control-group hierarchy; empty: the first cgroup2 mount in the
  // proc root's mounts file.
  std::string cgroupRoot;
  std::string nvidiaDevicePath = "/dev";   // and the NVIDIA GPUs' nodes here

  // Reads the ZORVIK_SYSTEM_STATS_* variables anew on every call.
  static SourcePaths fromEnvironment();
};

// The variable's value when set and not empty, else the default. In
// secure-execution mode (set-user-ID, set-group-ID, capabilities) no variable
// is taken and the default is returned.
std::string envPath(const char* name, const std::string& fallback);

// The variable parsed as a whole base-10 unsigned number, when that is not 0;
// else the default. Secure-execution mode gives the default as well.
std::uint64_t envUnsigned(const char* name, std::uint64_t fallback);

}  // namespace vantrel
