#pragma once

// The JSON shapes that the trash and status answers share with every listing
// route: the result object of one item, a list of them with their tags,
// places, looks and remote keys, and the kind counts. Main loop only.

#include <nlohmann/json.hpp>
#include <vector>

#include "core/Engine.h"

namespace quorvin::listing {

// The address the cloud drive shows one of its files at: this, the remote
// file id, then "/view".
inline constexpr const char* kDriveFileView = "https://drive.google.com/file/d/";

// The thirteen keys of one result, then "score" and "z" when it has them and
// "by" when it was found by name ("name") or by person ("person").
nlohmann::ordered_json resultObject(const Engine::Result& result);

// One result object per result, in order, with "tags", "place", "look" and
// the remote keys where they apply; each kind of extra is one lookup for the
// whole list, and one that fails adds nothing.
nlohmann::ordered_json resultList(Engine& engine, const std::vector<Engine::Result>& results);

// {"photo", "video", "all" (photos and videos), "other", "trash"}; a count
// that cannot be read is 0.
nlohmann::ordered_json kindCounts(Catalog& catalog);

}  // namespace quorvin::listing
