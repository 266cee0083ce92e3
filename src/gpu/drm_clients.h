// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/drm_fdinfo.h"
#include "gpu/drm_watch.h"
#include "gpu/gpu_record.h"
#include "util/held_file.h"

namespace vantrel {

// Resident memory of the clients of each GPU, by kind.
struct DrmMemoryTotals {
  std::map<std::string, double> vramTotals;    // PCI device -> bytes
  std::map<std::string, double> sharedTotals;  // PCI device -> bytes
};

struct DrmClientUsage {
  std::vector<EngineRow> rows;                 // clients in fdinfo path order
  std::map<std::string, double> vramTotals;    // PCI device -> bytes
  std::map<std::string, double> sharedTotals;  // PCI device -> bytes
};

// now + intervalMs milliseconds on the steady clock in nanoseconds, or the
// largest time when that does not fit.
std::int64_t clientScanDeadline(std::int64_t nowNs, std::uint64_t intervalMs);

// The ID of the process (or thread) the kernel created last: the fifth word
// of the loadavg line. Nothing when there is no such word or it is no number.
std::optional<std::uint64_t> parseLastProcessId(std::string_view loadavgLine);

// With the device nodes watched, all processes are walked again at least this
// often: a descriptor passed over a socket (a login manager handing a card
// node to a compositor) arrives with no open and no new process.
std::uint64_t backstopIntervalMs(std::uint64_t discoveryIntervalMs);

// A descriptor of a DRM device node found by a walk: its fdinfo file, and the
// descriptor's own link, which tells the node that a client without a PCI
// device opened.
// In a reader on the real proc file system the fdinfo file stays open while
// the path is cached, one of many files of its kind in the descriptor budget.
struct ClientDescriptor {
  std::string infoPath;
  std::string linkPath;
  HeldFile info{ReadEnd::FirstShortRead, HeldShare::Item};
};

// Moves the held fdinfo file of every path of cached that found names again
// (both sorted by fdinfo path, each path once) over to found; what cached
// still holds then is closed with it.
void keepHeldFiles(std::vector<ClientDescriptor>& cached, std::vector<ClientDescriptor>& found);

// A descriptor of an NVIDIA GPU's node found by a walk: the process, the
// node's minor number and the descriptor's link, read again before it counts.
struct NvidiaNodeHolder {
  std::uint32_t pid = 0;
  std::uint32_t minor = 0;
  std::string linkPath;
};

// The cached fdinfo files of DRM clients and the steady-clock time of the next
// walk over all processes' descriptors.
class DrmClientTracker {
 public:
  DrmClientTracker(std::string procRoot, std::uint64_t discoveryIntervalMs);

  // Called with each distinct client of a known GPU, in fdinfo path order,
  // and the index of its GPU.
  using ClientVisitor = std::function<void(const DrmClientSample& client, std::size_t gpu)>;

  // Called with every cached descriptor that reads as a client of a known
  // GPU, the first of each client and the others alike, just before the
  // client visitor is called for the first.
  using DescriptorVisitor =
      std::function<void(const ClientDescriptor& descriptor, std::size_t gpu, bool first)>;

  // Walks the processes when due, then reads every cached fdinfo file.
  DrmClientUsage readDrmClients(const std::vector<GpuRecord>& gpus);

  // Watches the DRM device nodes in directory for opens from the first walk
  // on (a reader's choice: a single snapshot has no use for it), and the
  // NVIDIA GPUs' nodes in nvidiaDirectory when that is given.
  void watchDeviceNodes(std::string directory, std::string nvidiaDirectory = {});

  // A reader's choice too: the cached fdinfo files stay open between reads
  // when the proc root holds files.
  void holdKernelFiles(const HeldRoot& procRoot) { heldProcRoot_ = procRoot; }

  // The first call walks all processes' descriptors. Later calls walk again
  // once the interval since the last walk has passed, or, while every node
  // is watched, only when something can have changed: all processes when a
  // node was opened since the last walk (at once, before the interval is
  // due) or the backstop interval has passed, else, when the interval has
  // passed, only the processes that appeared since the last walk (a child
  // inherits its parent's descriptors without opening the node). timed asks
  // for the walk at every interval whatever the watch saw: the NVIDIA nodes
  // whose use it also tells are not in the watched directory.
  void walkProcessesIfDue(bool timed = false);

  // Reads every cached fdinfo file (no walk), hands each client to the
  // visitor as its file is parsed, and returns the clients' memory totals;
  // files that no longer read as a client leave the cache. A client matches
  // the GPU its drm-pdev line names or, without one (a platform device), the
  // GPU whose DRM node its descriptor links to now; the client handed on
  // then carries that GPU's address as its device.
  DrmMemoryTotals readClients(const std::vector<GpuRecord>& gpus, const ClientVisitor& onClient,
                              const DescriptorVisitor& onDescriptor = {});

  // Whether, at the last walk, a process held an NVIDIA device node open
  // (/dev/nvidia0 and so on; the control and memory nodes do not count).
  bool nvidiaDevicesInUse() const { return nvidiaDevicesInUse_; }

  // The descriptors of NVIDIA GPUs' nodes the walks found, by process.
  const std::vector<NvidiaNodeHolder>& nvidiaHolders() const { return nvidiaHolders_; }

  // Reads the link of each of those again and forgets the descriptors that
  // no longer name their node (closed, or their process ended): between two
  // walks, whether an NVIDIA node is still in use.
  void refreshNvidiaHolders();

  // How many walks (of all processes or of new ones) have been made.
  std::uint64_t walkCount() const { return walkCount_; }

 private:
  void walkAllProcesses();
  void walkProcesses();
  void walkNewProcesses();
  std::vector<std::string> processEntries() const;
  std::optional<std::uint64_t> readLastProcessId() const;
  void collectClientDescriptors(const std::string& processEntry,
                                std::vector<ClientDescriptor>& descriptors,
                                std::vector<NvidiaNodeHolder>& nvidiaHolders);

  std::string procRoot_;
  std::uint64_t discoveryIntervalMs_;
  std::vector<ClientDescriptor> clientInfoPaths_;  // by fdinfo path
  std::int64_t nextClientScan_ = 0;
  std::int64_t nextBackstop_ = 0;
  bool walked_ = false;
  std::vector<std::string> walkedProcesses_;  // the proc root's process entries at the last walk, sorted
  std::optional<std::uint64_t> lastProcessId_;  // the kernel's last process ID before that listing
  std::string watchDirectory_;                // empty: no watch, walks are timed
  DrmNodeWatch nodeWatch_;
  std::string nvidiaWatchDirectory_;  // empty: NVIDIA's nodes are not watched
  DrmNodeWatch nvidiaWatch_;
  bool nvidiaDevicesInUse_ = false;
  std::vector<NvidiaNodeHolder> nvidiaHolders_;
  std::uint64_t walkCount_ = 0;
  std::string fileBuffer_;
  HeldRoot heldProcRoot_;
};

}  // namespace vantrel
