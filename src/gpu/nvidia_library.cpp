#include "gpu/nvidia_library.h"

#include <utility>

namespace vantrel {

NvidiaLibrary::NvidiaLibrary(std::string fixturePath) : fixturePath_(std::move(fixturePath)) {}

NvidiaLibrary::~NvidiaLibrary() = default;

std::vector<NvidiaDeviceSample> NvidiaLibrary::queryNvidiaDevices() { return {}; }

}  // namespace vantrel
