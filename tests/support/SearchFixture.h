// An engine on a real catalog whose items carry designed frame embeddings,
// written through the catalog and handed to the index as the indexer does,
// with a text model that tells texts clearly apart.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "search/Engine.h"
#include "support/CatalogFixture.h"
#include "support/EngineFixture.h"
#include "support/TestSupport.h"

namespace quorvin::test {

// One item to write: a photo has its frames at -1, a video at start, start + 2, ...
struct NewItem {
  std::string path = "/a.jpg";
  Catalog::Kind kind = Catalog::Kind::photo;
  std::vector<std::vector<float>> frames{};
  double start = 0;
  std::string volume = "v1";
  double mtime = 1'700'000'000;
  std::string chash{};
  std::string source{};
  std::string ocr{};
  std::string speech{};
  std::string place{};
  std::vector<std::string> tags{};
  bool gone = false;
};

inline float dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * b[i];
  return float(sum);
}

// A unit vector whose dot product with the unit vector `a` is `d`, turned
// from `a` towards axis `axis`.
inline std::vector<float> withSimilarity(const std::vector<float>& a, double d, int axis) {
  std::vector<double> b(a.size(), 0.0);
  b[size_t(axis)] = 1.0;
  double along = 0;
  for (size_t i = 0; i < a.size(); ++i) along += a[i] * b[i];
  double norm = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    b[i] -= along * a[i];
    norm += b[i] * b[i];
  }
  std::vector<double> v(a.size());
  for (size_t i = 0; i < a.size(); ++i) v[i] = d * a[i] + std::sqrt(1 - d * d) * b[i] / std::sqrt(norm);
  return unitLength(v);
}

inline std::vector<std::string> pathsOf(const std::vector<Engine::Result>& results) {
  std::vector<std::string> paths;
  for (const auto& r : results) paths.push_back(r.item.relativePath);
  return paths;
}

class SearchFixture : public ::testing::Test {
 protected:
  // Built on first use, with `options` and `faceSupport` as they stand then.
  Engine& engine() {
    if (!engine_) {
      ModelPaths models = generatedModels(faceSupport);
      models.textEncoder = modelsDir() / "extra/text_distinct.onnx";
      engine_ = Engine::create(catalogPath, models, options);
      // Scores are then plain dot products, so designed similarities hold.
      engine_->index().setHubWeight(0);
      Catalog& c = engine_->catalog();
      c.trash().upsertVolume("v1", "Disk One", "/mnt/v1");
      c.trash().upsertVolume("v2", "Disk Two", std::nullopt);
      EngineTestAccess::setVolumeCache(*engine_, {volumeOne(), volumeTwo()});
    }
    return *engine_;
  }
  Catalog& catalog() { return engine().catalog(); }

  static Catalog::Volume volumeOne() { return {"v1", "Disk One", "/mnt/v1", 0, 0}; }
  static Catalog::Volume volumeTwo() { return {"v2", "Disk Two", std::nullopt, 0, 0}; }

  int64_t add(const NewItem& s) {
    Catalog& c = catalog();
    std::vector<Catalog::FrameInput> frames;
    for (size_t i = 0; i < s.frames.size(); ++i) {
      frames.push_back({s.kind == Catalog::Kind::photo ? -1.0 : s.start + 2.0 * double(i), s.frames[i]});
    }
    int64_t id = c.items().upsertItem({.volumeUUID = s.volume,
                                       .relativePath = s.path,
                                       .kind = s.kind,
                                       .mtime = s.mtime,
                                       .size = 100,
                                       .frames = std::move(frames),
                                       .ocr = s.ocr,
                                       .contentHash = s.chash,
                                       .duration = 0,
                                       .device = "",
                                       .source = s.source});
    CatalogTestAccess::run(c, "UPDATE items SET speech=?, place=? WHERE id=?", {s.speech, s.place, id});
    for (const auto& tag : s.tags) c.organiser().addTag(tag, {id});
    if (s.gone) {
      c.trash().markTrashed({id});
    } else {
      engine().index().append(id, c.items().frames(id));
    }
    return id;
  }

  // A named person with one face on each item.
  int64_t person(const std::string& name, const std::vector<int64_t>& items) {
    Catalog& c = catalog();
    int64_t id = c.people().newPerson();
    c.people().setPersonName(id, name);
    for (int64_t item : items) c.people().addFace(item, id, -1, {0.1, 0.1, 0.3, 0.3}, 0.9, {1.0f, 0.0f, 0.0f, 0.0f});
    return id;
  }

  // The query vector the engine makes of the text.
  std::vector<float> vec(const std::string& text) { return engine().embedQuery(text); }
  // The query vector of the text as the visual search normalises it.
  std::vector<float> normalizedVec(const std::string& text) { return vec(engine().normalizer().normalize(text)); }

  Engine::SearchOutput search(const std::string& query, const Engine::Filters& filters = {}, int64_t limit = 20,
                              bool useLLM = false) {
    return engine().search(query, filters, limit, useLLM);
  }

  TempDir dir;
  std::filesystem::path catalogPath = dir / "data" / "catalog.sqlite";
  Engine::Options options = quietOptions();
  // With the generated face model: the indexer then has face clusters.
  bool faceSupport = false;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace quorvin::test
