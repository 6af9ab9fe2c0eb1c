// The reader of "settings.json" and what the agent takes from it; a saved
// file reads back as the settings that were saved.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "http/Settings.h"

using quorvin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvin::fuzz::ScratchFile file("settings.json");
  file.write(data, size);
  quorvin::Settings settings = quorvin::readSettings(file.path());
  quorvin::settingChoices(settings);
  require(!quorvin::writeSettings(file.path(), settings));
  require(quorvin::readSettings(file.path()) == settings);
  return 0;
}
