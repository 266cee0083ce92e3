#include "gpu/drm_clients.h"

#include <utility>

namespace vantrel {

DrmClientTracker::DrmClientTracker(std::string procRoot, std::uint64_t discoveryIntervalMs)
    : procRoot_(std::move(procRoot)), discoveryIntervalMs_(discoveryIntervalMs) {}

DrmClientUsage DrmClientTracker::readDrmClients(const std::vector<GpuRecord>&) { return {}; }

}  // namespace vantrel
