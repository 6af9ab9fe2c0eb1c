#pragma once

#include <cstddef>
#include <functional>

namespace quorvin {

// Mixes one more hash into seed.
inline void hashCombine(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// 0 and -0 compare equal, so they must hash equally.
inline size_t hashDouble(double d) { return std::hash<double>{}(d == 0 ? 0.0 : d); }

}  // namespace quorvin
