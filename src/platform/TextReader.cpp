#include "platform/TextReader.h"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/PlainText.h"

namespace quorvin {

namespace {

// BCP 47 primary language subtags and the engine's names for them.
struct LanguageName {
  std::string_view tag;
  std::string_view engine;
};
constexpr LanguageName kLanguages[] = {{"id", "ind"}, {"en", "eng"}};

std::string_view primarySubtag(std::string_view tag) {
  size_t end = tag.find_first_of("-_");
  return end == std::string_view::npos ? tag : tag.substr(0, end);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The engine splits its work into OpenMP teams; with one engine per indexer
// worker those teams multiply the workers' threads and slow every read many
// times over on a busy machine. Each read runs on its calling thread alone.
// The setting belongs to the calling thread; the library is found at run time
// so an engine built without OpenMP needs nothing.
void keepReadsOnThisThread() {
  using SetLevels = void (*)(int);
  static const SetLevels setMaxActiveLevels =
      reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (setMaxActiveLevels != nullptr) setMaxActiveLevels(0);
}

// The image library under the engine writes its own "Error in …" lines to
// stderr, which is the agent's log, about boxes of pictures it meets; they
// say nothing a caller can act on. Process-wide, set once.
void quietImageLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// The engine of the calling thread, started for one language list at a time.
struct ThreadEngine {
  std::string languages;
  std::unique_ptr<tesseract::TessBaseAPI> api;

  tesseract::TessBaseAPI& forLanguages(const std::string& wanted) {
    if (api && languages == wanted) return *api;
    api.reset();
    languages.clear();
    keepReadsOnThisThread();
    quietImageLibrary();
    auto fresh = std::make_unique<tesseract::TessBaseAPI>();
    // No dictionaries: the words are read as seen, without language correction.
    // The engine's own messages stay out of the agent's log.
    std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
    std::vector<std::string> values = {"0", "0", "/dev/null"};
    if (fresh->Init(nullptr, wanted.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
      throw TextReaderError("text engine: cannot start for " + wanted);
    }
    fresh->SetPageSegMode(tesseract::PSM_AUTO);
    api = std::move(fresh);
    languages = wanted;
    return *api;
  }
};

thread_local ThreadEngine threadEngine;

}  // namespace

std::string TextReader::engineLanguages(const std::vector<std::string>& languages) {
  std::vector<std::string_view> names;
  for (const std::string& tag : languages) {
    std::string_view primary = primarySubtag(tag);
    for (const LanguageName& known : kLanguages) {
      if (equalsIgnoringCase(primary, known.tag) &&
          std::find(names.begin(), names.end(), known.engine) == names.end()) {
        names.push_back(known.engine);
      }
    }
  }
  std::string joined;
  for (std::string_view name : names) {
    if (!joined.empty()) joined += '+';
    joined += name;
  }
  return joined;
}

std::vector<TextObservation> TextReader::read(const Image& image, const std::vector<std::string>& languages,
                                              double minTextHeight) {
  std::string wanted = engineLanguages(languages);
  if (wanted.empty()) throw TextReaderError("text engine: no supported language");
  if (image.empty() || image.rgb.size() < static_cast<size_t>(image.width) * image.height * 3) return {};

  Image smaller;
  if (std::max(image.width, image.height) > kMaxSide) smaller = fitted(image, kMaxSide);
  const Image& scaled = smaller.empty() ? image : smaller;
  const double back = double(image.width) / scaled.width;

  tesseract::TessBaseAPI& api = threadEngine.forLanguages(wanted);
  api.SetImage(scaled.rgb.data(), scaled.width, scaled.height, 3, scaled.width * 3);
  api.SetSourceResolution(70);  // pictures carry none; the engine's own fall-back, set so it does not guess
  std::vector<TextObservation> lines;
  if (api.Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    const auto level = tesseract::RIL_TEXTLINE;
    if (it) {
      do {
        if (it->Empty(level)) continue;
        std::unique_ptr<char[]> raw(it->GetUTF8Text(level));
        if (!raw) continue;
        std::string text = trimmedWhitespace(raw.get());
        if (text.empty()) continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        it->BoundingBox(level, &left, &top, &right, &bottom);
        if (bottom - top < minTextHeight * scaled.height) continue;
        TextObservation line;
        line.candidates.push_back({std::move(text), std::clamp(it->Confidence(level) / 100.0f, 0.0f, 1.0f)});
        line.x = static_cast<int>(std::lround(left * back));
        line.y = static_cast<int>(std::lround(top * back));
        line.width = static_cast<int>(std::lround((right - left) * back));
        line.height = static_cast<int>(std::lround((bottom - top) * back));
        lines.push_back(std::move(line));
      } while (it->Next(level));
    }
  }
  api.Clear();
  return lines;
}

}  // namespace quorvin
