// The reader of "encoder-bench.json" at start-up: the accelerator it chose.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "agent/Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvin::fuzz::ScratchFile file("encoder-bench.json");
  file.write(data, size);
  std::optional<std::string> accelerator = quorvin::benchAccelerator(file.path());
  quorvin::fuzz::require(accelerator != "cpu");
  return 0;
}
