// The reader of the query-understanding cache, "llm_cache.json", as the
// engine starts it (no model: it only looks for a server, on a closed port).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "FuzzSupport.h"
#include "search/QueryUnderstanding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvin::fuzz::ScratchFile file("llm_cache.json");
  file.write(data, size);
  quorvin::QueryUnderstanding understanding(std::nullopt, std::nullopt, file.folder(), 1);
  return 0;
}
