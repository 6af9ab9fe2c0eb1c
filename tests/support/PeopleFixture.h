// An engine with face support on the search fixture, and people made of faces
// with designed embeddings, stored in the catalog and loaded into the face
// clusters as the engine's start loads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/Faces.h"
#include "catalog/PeopleStore.h"
#include "indexer/Indexer.h"
#include "support/CatalogAccess.h"
#include "support/SearchFixture.h"

namespace quorvin::test {

inline constexpr size_t kFaceDim = 64;

// A face embedding along axis `axis`, or `sim` alike to that axis and turned
// towards axis `towards`.
inline std::vector<float> faceAlong(int axis, double sim = 1, int towards = int(kFaceDim) - 1) {
  std::vector<double> v(kFaceDim, 0.0);
  v[size_t(axis)] = 1.0;
  std::vector<float> unit = unitLength(v);
  return sim >= 1 ? unit : withSimilarity(unit, sim, towards);
}

// One face to store.
struct FaceSpec {
  int64_t item = 0;
  std::vector<float> emb = faceAlong(0);
  double quality = 0.5;
};

class PeopleFixture : public SearchFixture {
 protected:
  PeopleFixture() { faceSupport = true; }

  FaceClusters& clusters() {
    auto faces = engine().indexer().faces();
    if (!faces) throw std::runtime_error("no face support");
    return *faces->clusters;
  }
  void reloadClusters() { clusters().load(catalog().people().allFaceEmbeddings()); }

  // A photo on volume v1 (mounted); `gone` puts it in the trash.
  int64_t photo(const std::string& path, double mtime = 1'700'000'000, bool gone = false) {
    NewItem row;
    row.path = path;
    row.mtime = mtime;
    row.gone = gone;
    return add(row);
  }

  // A person with the name and the faces; the clusters then hold every stored face.
  int64_t personWith(const std::string& name, const std::vector<FaceSpec>& faces) {
    Catalog& c = catalog();
    const int64_t id = c.people().newPerson();
    if (!name.empty()) c.people().setPersonName(id, name);
    for (const FaceSpec& face : faces)
      c.people().addFace(face.item, id, -1, {0.1, 0.1, 0.3, 0.3}, face.quality, face.emb);
    if (faceSupport) reloadClusters();
    return id;
  }

  std::vector<int64_t> facesOf(int64_t person) { return CatalogTestAccess::facesOf(catalog(), person); }
  int64_t peopleRows() { return CatalogTestAccess::count(catalog(), "SELECT COUNT(*) FROM people"); }
  // Faces filed under a person that has no row.
  int64_t orphanFaces() {
    return CatalogTestAccess::count(catalog(),
                                    "SELECT COUNT(*) FROM faces WHERE person_id NOT IN (SELECT id FROM people)");
  }
  std::string nameOf(int64_t person) {
    auto names = CatalogTestAccess::query(catalog(), "SELECT name FROM people WHERE id=?", {person},
                                          [](const CatalogTestAccess::Row& r) { return r.text(0); });
    return names.empty() ? "<no row>" : names[0];
  }
};

}  // namespace quorvin::test
