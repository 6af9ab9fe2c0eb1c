#pragma once

#include <cstdint>
#include <vector>

#include "platform/Image.h"

namespace quorvin {

// Baseline JPEG bytes of the picture at the given quality (1…100).
std::vector<uint8_t> encodeJPEG(const Image& image, int quality);

}  // namespace quorvin
