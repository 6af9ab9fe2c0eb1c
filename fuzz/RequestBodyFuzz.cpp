// The reader of POST bodies: every key read as every type, as the routes do,
// and the object written back as an answer writes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "http/Router.h"

using quorvin::Body;
using quorvin::fuzz::require;

namespace {

// The levels of arrays and objects below `value`, counting no further than `limit`.
int depthOf(const nlohmann::json& value, int limit) {
  if (limit == 0 || !value.is_structured()) return 0;
  int deepest = 0;
  for (const nlohmann::json& element : value) deepest = std::max(deepest, depthOf(element, limit - 1));
  return deepest + 1;
}

void readEveryKey(const Body& body) {
  for (const auto& [key, value] : body.object().items()) {
    body.has(key);
    body.text(key);
    body.integer(key);
    body.real(key);
    body.boolean(key);
    body.texts(key);
    body.integers(key);
    if (std::optional<std::vector<Body>> objects = body.objects(key)) {
      for (const Body& object : *objects) object.text(key);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Body body(std::string(quorvin::fuzz::textOf(data, size)));
  // A body nests at most 64 levels below its own object.
  require(depthOf(body.object(), 100) <= 64);
  readEveryKey(body);
  body.object().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
