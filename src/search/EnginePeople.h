#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/Engine.h"

namespace quorvin {

// The engine's people: the listing, suggestions of two people that may be
// one, renames, merges and their undo, and forgetting a person. Each change
// is made in the catalog first, then in the face clusters (without face
// support only in the catalog). Limits are clamped (clampedLimit). A view of
// its engine, reached as engine.people(); any thread.
// Lock: none of its own; the catalog and the face clusters guard themselves, volumeLock_ the volume cache.
class Engine::People : Part {
 public:
  using Part::Part;

  // Two people that may be one: a has the smaller id; sim is the similarity
  // of their two most alike faces.
  struct MergeSuggestion {
    Catalog::Person a;
    Catalog::Person b;
    float sim = 0;
    bool operator==(const MergeSuggestion&) const = default;
  };

  // A change of people that was refused before anything changed.
  class PersonError : public std::runtime_error {
   public:
    enum class Case { nameTaken, notFound };
    // Another listed person already has the name: its id and stored name.
    static PersonError nameTaken(int64_t id, std::string name);
    // The person has no row.
    static PersonError notFound(int64_t id);

    Case which() const { return case_; }
    int64_t id() const { return id_; }
    const std::string& name() const { return name_; }

   private:
    PersonError(Case which, int64_t id, std::string name);
    Case case_;
    int64_t id_;
    std::string name_;
  };

  // People with at least 2 faces on live items, named ones first, then those
  // on the most items; empty on a catalog error.
  std::vector<Catalog::Person> people(int64_t limit);
  // The live items that show the person, newest first, as listed results;
  // empty on a catalog error.
  std::vector<Result> itemsOf(int64_t person, int64_t limit);
  // Pairs of people whose closest faces are at least 0.42 alike, best first,
  // leaving out pairs marked as different, pairs of two named people and
  // pairs of two people with one face each. Empty without face support or on
  // a catalog error. Costs time quadratic in the faces: run it away from the
  // main loop.
  std::vector<MergeSuggestion> mergeSuggestions(int64_t limit);
  // Records two people as different. Throws Catalog::CatalogError.
  void markNotSame(int64_t a, int64_t b);
  // Stores the name trimmed of white space and line breaks; an empty name
  // clears it. Throws PersonError::nameTaken, changing nothing, when another
  // person with a face on a live item has that name ignoring case and
  // accents; throws Catalog::CatalogError.
  void renamePerson(int64_t id, const std::string& name);
  // Throws PersonError::notFound for the first of the two without a row;
  // Catalog::CatalogError.
  void checkMerge(int64_t source, int64_t target);
  // Moves the source's faces to the target and deletes the source, then,
  // once the clusters are relabelled, moves the faces a worker filed under
  // the source meanwhile; returns what the merge changed. Throws as
  // checkMerge, changing nothing.
  Catalog::MergeUndo mergePeople(int64_t source, int64_t target);
  // Gives the remembered faces that are left to a new person, named as before
  // when the name is still free, and reloads the clusters; returns its id,
  // or absent (nothing made) when none of the faces is left. Throws
  // Catalog::CatalogError.
  std::optional<int64_t> unmerge(const Catalog::MergeUndo& undo);
  // Deletes the person with its faces (again after the clusters dropped it,
  // for faces a worker filed meanwhile) and their crops. Throws
  // Catalog::CatalogError.
  void forgetPerson(int64_t id);
  // thumbs/"face-<id>.jpg", whether or not it exists.
  std::filesystem::path faceCropPath(int64_t faceID) const;
};

}  // namespace quorvin
