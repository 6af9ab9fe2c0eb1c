#include "platform/AcceleratedModel.h"

namespace quorvin {

std::shared_ptr<AcceleratedModel> AcceleratedModel::load(const std::filesystem::path&, const std::filesystem::path&,
                                                         int) {
  throw AcceleratorError("Core ML is not available on Linux");
}

std::vector<float> AcceleratedModel::predict(std::span<const float>) {
  throw AcceleratorError("Core ML is not available on Linux");
}

}  // namespace quorvin
