#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorvin {

// The accelerated runtime failed (compile, load or prediction).
class AcceleratorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An image model compiled for the machine's neural engine or graphics
// processor. Linux has no such runtime for model packages: load always fails,
// and the image encoder falls back to the CPU.
class AcceleratedModel {
 public:
  // Compiles the package into cacheDir (once per package version) and loads
  // it with the compute units. Throws AcceleratorError.
  static std::shared_ptr<AcceleratedModel> load(const std::filesystem::path& package,
                                                const std::filesystem::path& cacheDir, int computeUnits);
  // One prediction of the "embedding" output for the "image" input.
  std::vector<float> predict(std::span<const float> chw);

 private:
  AcceleratedModel() = default;
};

}  // namespace quorvin
