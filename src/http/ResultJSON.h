#pragma once

// The JSON shapes that every listing answer shares: one object per found
// item, the kind counts and the copy object. Catalog errors inside them
// leave out what they could not read; any other error is thrown on to the
// route. Numbers that are not finite stay in the values and are written as
// null.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/Catalog.h"
#include "search/Engine.h"

namespace quorvin {

// The cloud drive's address of a file's page, before its file id.
inline constexpr std::string_view kDriveFileViewPrefix = "https://drive.google.com/file/d/";

// What the read gives, or the empty value of its type when it throws
// Catalog::CatalogError (a catalog read that fails leaves its part of an
// answer empty). Any other exception goes on to the caller.
template <class Read>
auto orEmpty(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const Catalog::CatalogError&) {
    return {};
  }
}

// [{name: row.*field, "count": row.count}] for the rows, in order.
template <class Row, class Field>
nlohmann::ordered_json countedList(const std::vector<Row>& rows, const char* name, Field Row::*field) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Row& row : rows) list.push_back({{name, row.*field}, {"count", row.count}});
  return list;
}

// The id, or null when there is none.
inline nlohmann::ordered_json idOrNull(const std::optional<int64_t>& id) {
  return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
}

// A 32-bit float as the double its shortest decimal form names, so that it
// is written as that form (0.1f as 0.1, not 0.10000000149011612).
double shortestDouble(float value);

// The result's object: "i", "file", "name", "kind", "ts", "mtime", "copies",
// "dur", "online", "volume", "device", "src", "size", then "score" and "z"
// when it has them, and "by" ("person" over "name") when it was found by a
// person or a word match. `rank` is its place in its list; it is not written.
nlohmann::ordered_json json(const Engine::Result& result, int64_t rank);

// One object per result, in order, each completed with "tags", "place",
// "look", and "remote", "account" and "webLink" for a remote copy, where the
// item has them; one catalog read per kind of extra for the whole list.
nlohmann::ordered_json jsonList(Engine& engine, const std::vector<Engine::Result>& results);

// {"photo", "video", "all" (photos and videos), "other", "trash"}; a count
// that cannot be read is 0.
nlohmann::ordered_json counts(Engine& engine);

// {"i", "file", "volume", "online"} of an item on the volumes: "file" is the
// item's file while its volume is known and mounted, else its stored path.
nlohmann::ordered_json copyJSON(const Catalog::Item& item, const std::vector<Catalog::Volume>& volumes);

// {"results": jsonList of the results, "counts": counts()}.
nlohmann::ordered_json listingAnswer(Engine& engine, const std::vector<Engine::Result>& results);

}  // namespace quorvin
