#pragma once

// The handlers of the route table, one group per file (Routes<Group>.cpp).
#include <filesystem>
#include <optional>
#include <string>

#include "http/Router.h"

namespace quorvin {

// The handler of the rows that are not served yet: 404 {"error": "not found"},
// the answer of an unknown path (Router.cpp).
void notBuiltRoute(AgentState& state, const Request& request, const Respond& respond);

// Search, browse and similar items (RoutesSearch.cpp).

// GET "/search": the engine's search of "q" on the search queue, answered
// with the results, the timing, the kind counts, the normalised query, the
// kind, the language model's readiness, the people named and the reading of
// the query; an empty "q" answers no results without searching.
void searchRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/browse": a listing without a query, in the "sort" order.
void browseRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/search/image": items that look like the picture in the body,
// decoded here to at most 640 pixels and searched for on the pixel-work queue.
void searchImageRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/similar": items that look like item "i".
void similarRoute(AgentState& state, const Request& request, const Respond& respond);

// The usage event of a search that took `elapsed` seconds: "search.fast"
// below 0.2 s, "search.ok" below 1 s, else "search.slow".
std::string searchSpeedEvent(double elapsed);

// People (RoutesPeople.cpp).

// GET "/people": the people with two faces or more, named ones first.
void peopleRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/person/faces": up to "k" face ids of person "i", one per item, those
// with a crop first, then those whose crop can be made.
void personFacesRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/person": the items that show person "i", newest first, and the kind counts.
void personItemsRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/people/suggest": pairs of people that may be one (worked out on the
// search queue), or none while no face came after the last dismissal.
void peopleSuggestRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/people/suggest/dismiss": hides the suggestions until a new face is stored.
void peopleSuggestDismissRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/people/notsame" {"a", "b"}: the two are never suggested again.
void peopleNotSameRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/person" {"id", "name", "mergeInto", "forget"}: renames, merges (with
// an undo key) and forgets, in that order, after checking what can refuse it.
void personEditRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/person/undo" {"undo"}: gives a merged person back under a new id.
void personUndoRoute(AgentState& state, const Request& request, const Respond& respond);

// Status, settings and control (RoutesStatus.cpp). Every answer is 200.

// GET "/status": indexing progress, the switches, the models, speech and the volumes.
void statusRoute(AgentState& state, const Request& request, const Respond& respond);
// GET and POST "/settings": the user's switches; a POST first applies and
// saves each boolean key its body holds.
void settingsRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/cancel": stops the running scan, if any.
void cancelRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/rescan": scans the last folder again, when there is one.
void rescanRoute(AgentState& state, const Request& request, const Respond& respond);

// Volumes, indexing and trash (RoutesVolumes.cpp).

// GET "/volumes": the known volumes, the user's exclusions and the years present.
void volumesRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/forget" {"uuid"}: removes a volume with all its items.
void forgetRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/exclude" {"path", "remove"}: excludes a folder from indexing, or takes the exclusion back.
void excludeRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/index/preview?folder=": what indexing the folder would find (off the main loop).
void indexPreviewRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/index" {"folder"}: scans the folder and keeps watching it.
void indexRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/ingest" {"paths"}: queues single files.
void ingestRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/trash": the most recently trashed items with their gone times, and the kind counts.
void trashRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/trash/empty": deletes everything in the trash now.
void trashEmptyRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/eject" {"uuid"}: unmounts and powers off one of the user's disks.
void ejectRoute(AgentState& state, const Request& request, const Respond& respond);

// A folder parameter as a path: space, "'" and '"' taken off both ends, a
// leading "~" expanded to home, and a relative text taken below home (the
// empty text is home itself). Absent when the text holds a NUL or the path
// is still not absolute.
std::optional<std::string> resolvedFolder(const std::string& text, const std::filesystem::path& home);

// The form in which exclusions are compared and kept: "." and ".." taken
// out, no repeated or trailing "/". Absent for a text with a NUL, a relative
// path, and one that names "/" itself or nothing.
std::optional<std::string> standardExcludedPath(const std::string& text);

}  // namespace quorvin
