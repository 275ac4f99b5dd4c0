// The registry scan with its registry and API-version probe injected.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "j2534/registry.hpp"
#include "protocol/response.hpp"

namespace passrelay::j2534 {

using ApiVersionProbe = std::function<std::string(const std::string& library_path)>;

std::vector<DeviceInfo> scan_j2534_registry(const Registry& registry, const ApiVersionProbe& probe);

}  // namespace passrelay::j2534
