#pragma once

// The handlers of the route table, one group per file (Routes<Group>.cpp);
// the table itself, in the order it is matched, is routeTable() in
// Router.cpp. Every answer is JSON unless said otherwise below.
//
// The routes, by group:
//   search   GET /search, GET /browse, POST /search/image, GET /similar
//   stats    GET /stats, POST /stats/consent, POST /stats/query, POST /stats/used,
//            POST /stats/note, GET /stats/outbox, POST /stats/sent
//   people   GET /people, GET /person/faces, GET /person, GET /people/suggest,
//            POST /people/suggest/dismiss, POST /people/notsame, POST /person,
//            POST /person/undo
//   reports  GET /item/info, GET /duplicates, GET /duplicates/group, GET /events,
//            GET /copies, GET /places, GET /looks/debug, GET /backup,
//            POST /catalog/export
//   media    GET /, GET /index.html, GET /tour/<name>, GET /frames, GET /thumb,
//            GET /media, GET /reveal, GET /face
//   status   GET /status, GET and POST /settings, GET /cancel, GET /rescan,
//            GET /bench/encoder
//   volumes  GET /volumes, POST /forget, POST /exclude, GET /index/preview,
//            POST /index, POST /ingest, GET /trash, POST /trash/empty, POST /eject
//   tags     GET /tags, GET /tag, POST /tags, GET /collections, GET /collection,
//            POST /collections
//   feedback POST /feedback, POST /used, GET and POST /learning
//   remote   POST /remote/begin, POST /remote/files, POST /remote/thumb,
//            POST /remote/end
// Anything else answers 404 {"error": "not found"}.
//
// The main loop. Every handler starts on the main loop, which also runs the
// timers and every answer; the catalog has one connection behind one lock,
// so a read on the loop also waits for whatever transaction a worker holds.
// - On the loop: the agent's state and settings; what the engine, the
//   indexer and the catalog keep in memory (progress, the volume cache, the
//   loaded models, the catalog's kept counts, which never wait for the
//   connection, the feedback count, file paths); catalog reads that an index answers in rows bounded by the
//   request (an item, a face or a person by id, the copies of one content
//   hash, a limited number of one person's faces or items, the extras of
//   the results listed); and the changes the user asks for, so that they
//   apply in the order asked.
// - Off the loop, whatever grows with the catalog: searches, similar items
//   and browsing on the search queue (onQueue, answerOnQueue); pictures,
//   files and every report or listing that scans, groups or filters a whole
//   table on the pixel-work queue (offMain, answerOffMain): the people, the
//   duplicates, events, places, years, tags and collections with their
//   counts, the tag and collection listings, the trash, the disks without a
//   backup and the look scores; drive imports on the import queue
//   (offMainImport); a search's wait for the language model on a queue of
//   its own (languageModelWork), which holds no search thread; the volume
//   refreshes after catalog changes and the building of folder watchers on
//   the engine's own threads. Work off the loop keeps the engine by its
//   shared pointer and never touches the agent's state: a debug build stops
//   at a route() or a touch of the state's changing part off the loop.
// - The catalog directly: a route asks the engine for what the engine keeps
//   in step with the catalog (volumes, trash and thumbnails, index rows,
//   people and face clusters, feedback marks, looks and listed results). It
//   reaches the catalog itself (`engine.catalog()`) only for rows no engine
//   operation covers (tags, collections, saved searches, an item's texts
//   and copies, the reports, remote rows, kept counts): a read through
//   orEmpty (or a try on Catalog::CatalogError), which leaves its part of
//   the answer empty on a catalog error, and a write inside a try that
//   answers failure() or says why the route goes on without it.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "catalog/CatalogRecords.h"
#include "http/Router.h"

namespace quorvin {

// Search, browse and similar items (RoutesSearch.cpp).

// GET "/search": the engine's search of "q" on the search queue, answered
// with the results, the timing, the kind counts, the normalised query, the
// kind, the language model's readiness, the people named and the reading of
// the query; an empty "q" answers no results without searching.
void searchRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/browse": a listing without a query, in the "sort" order, made on
// the search queue.
void browseRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/search/image": items that look like the picture in the body,
// decoded here to at most 640 pixels and searched for on the pixel-work queue.
void searchImageRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/similar": items that look like item "i", found on the search queue.
void similarRoute(AgentState& state, const Request& request, const Respond& respond);

// The usage event of a search that took `elapsed` seconds: "search.fast"
// below 0.2 s, "search.ok" below 1 s, else "search.slow".
std::string searchSpeedEvent(double elapsed);

// Usage statistics (RoutesStats.cpp). Every answer is 200 but a consent
// that cannot be kept in "settings.json".

// GET "/stats": the consent, whether search texts are kept, and every stored day.
void statsRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/stats/consent" {"consent", "queries"}: the user's choice, applied and
// kept in the settings; 500 when the settings cannot be written.
void statsConsentRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/stats/query" {"q", "results", "person", "filters"}: one search of the page.
void statsQueryRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/stats/used" {"q"}: a result of that search was used.
void statsUsedRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/stats/note" {"e"}: counts the page's event "ui.<e>".
void statsNoteRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/stats/outbox": as GET "/stats" with the days before today, none without consent.
void statsOutboxRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/stats/sent" {"days"}: forgets the days the page passed on.
void statsSentRoute(AgentState& state, const Request& request, const Respond& respond);

// People (RoutesPeople.cpp).

// GET "/people": the people with two faces or more, named ones first
// (counted on the pixel-work queue).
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

// Catalog reports (RoutesReports.cpp): the catalog as a whole and one item
// beyond what a listing shows. A catalog read that fails leaves its part of
// the answer empty; only the export answers an error. The duplicates, events,
// places, look scores and disks without a backup are made on the pixel-work
// queue.

// GET "/item/info": the people, other copies, recognised text, transcript
// and size of live item "i"; 404 {"error": "i?"} without one.
void itemInfoRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/duplicates": the "k" duplicate groups that free the most bytes, each
// as its first item, and the totals over every group.
void duplicatesRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/duplicates/group": the live items with the content hash of item "i".
void duplicateGroupRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/events": days with at least "min" items at one place, newest first.
void eventsRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/copies": every item with the content hash of item "i", itself and
// trashed ones included.
void copiesRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/places": the place names of live items, most frequent first.
void placesRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/looks/debug": the look scores of the newest "k" scored items, of the
// look "look" when it is given.
void looksDebugRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/backup": per volume, the live items that have no copy elsewhere.
void backupRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/catalog/export" {"dir"}: a consistent copy of the catalog as
// "catalog.sqlite" in the folder, made on the pixel-work queue; never over
// the live catalog or its backup.
void catalogExportRoute(AgentState& state, const Request& request, const Respond& respond);

// The page and media (RoutesMedia.cpp). Pictures are read, decoded, sampled,
// encoded and written on the pixel-work queue; every picture file written
// goes in whole under its name (temporary file, then rename).

// GET "/" and "/index.html": the page file, read anew for every request.
void pageRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/tour/<name>": a file of the "tour" folder beside the page, for a
// name of lower-case letters, digits and hyphens ending ".mp4" or ".jpg".
void tourRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/frames": the embedded frames of item "i" (ids and positions).
void framesRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/thumb": the thumbnail of item "i", or for a video and "ts" the frame
// at that time (made from the file and kept, or the nearest one kept while
// the file is offline).
void thumbRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/media": the file of item "i": a video streamed, a picture as a JPEG
// of at most 1600 pixels, anything else as it is; 404 {"error": "offline"}.
void mediaRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/reveal": shows the file of item "i" in the file manager, without
// waiting for it; always {"ok": true}.
void revealRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/face": the 160-pixel crop of face "i", made once and kept.
void faceRoute(AgentState& state, const Request& request, const Respond& respond);

// The preview-frame name "<id>.<tenths>.jpg" of a time; absent for a time
// that is not finite or whose tenths do not fit 64 bits.
std::optional<std::string> frameFileName(int64_t itemID, double seconds);

// The pixel rectangle (x, y, width, height) of a face crop in a width × height
// picture: the box with a margin of 0.35 box widths on every side, clipped to
// the picture, edges rounded outwards; absent when nothing of it is inside
// or the box is not made of finite numbers.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};
std::optional<PixelRect> faceCropRect(const CatalogRecords::Box& box, int width, int height);

// Status, settings and control (RoutesStatus.cpp). Every answer is 200.

// GET "/status": indexing progress, the switches, the models, speech and the
// volumes; "state" stays "indexing" while files wait for their rows to be
// written again.
void statusRoute(AgentState& state, const Request& request, const Respond& respond);
// GET and POST "/settings": the user's switches; a POST first applies and
// saves each boolean key its body holds.
void settingsRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/cancel": stops the running scan, if any.
void cancelRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/rescan": scans the last folder again, when there is one.
void rescanRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/bench/encoder": the stored accelerator measurement unless "fresh" is
// given; else {"pending": true} with "cached"; else a measurement's result.
void benchEncoderRoute(AgentState& state, const Request& request, const Respond& respond);

// Volumes, indexing and trash (RoutesVolumes.cpp).

// GET "/volumes": the known volumes, the user's exclusions and the years
// present (counted on the pixel-work queue).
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
// GET "/trash": the most recently trashed items with their gone times, and
// the kind counts (read on the pixel-work queue).
void trashRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/trash/empty": deletes everything in the trash now.
void trashEmptyRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/eject" {"uuid"}: unmounts and powers off one of the user's disks.
void ejectRoute(AgentState& state, const Request& request, const Respond& respond);

// Tags, collections and saved searches (RoutesTags.cpp). A tag that add or
// rename stores is trimmed and cut to its first 60 characters. The lists
// and listings are read on the pixel-work queue; the changes on the loop.

// GET "/tags": every tag with the number of live items that carry it.
void tagsRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/tag?t=": the newest items with the tag that pass the request's filters, at most "k".
void tagRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/tags" {"act", "tag", "items", "to"}: adds, removes or renames a tag.
void tagsChangeRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/collections": every collection and every saved search.
void collectionsRoute(AgentState& state, const Request& request, const Respond& respond);
// GET "/collection?i=": the collection's items added last that pass the request's filters, at most "k".
void collectionRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/collections" {"act", ...}: creates, renames, deletes or moves a
// collection, adds or removes its items, saves or deletes a search.
void collectionsChangeRoute(AgentState& state, const Request& request, const Respond& respond);

// Feedback and learning (RoutesFeedback.cpp).

// POST "/feedback" {"q", "i", "rank", "filters"}: marks a live item as wrong
// for the query and appends a line to "feedback.jsonl".
void feedbackRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/used" {"q", "items"}: marks the first 50 items as used for the query.
void usedRoute(AgentState& state, const Request& request, const Respond& respond);
// GET and POST "/learning": the number of stored marks; a POST first deletes them all.
void learningRoute(AgentState& state, const Request& request, const Respond& respond);

// One line of "feedback.jsonl": the object as compact JSON with every "/"
// written "\/" and ill-formed UTF-8 replaced, ended by a line feed.
std::string feedbackLine(const nlohmann::ordered_json& line);

// A folder parameter as a path: space, "'" and '"' taken off both ends, a
// leading "~" expanded to home, and a relative text taken below home (the
// empty text is home itself). Absent when the text holds a NUL or the path
// is still not absolute.
std::optional<std::string> resolvedFolder(const std::string& text, const std::filesystem::path& home);

// The form in which an exclusion is matched against paths: "." and ".."
// taken out, no repeated or trailing "/". Absent for a text with a NUL, a
// relative path, and one that names "/" itself or nothing.
std::optional<std::string> standardExcludedPath(const std::string& text);

// Remote drive import (RoutesRemote.cpp): the page pushes the files of one
// remote volume ("source", beginning "gdrive:") in the order begin, files,
// thumb, end.

// POST "/remote/begin" {"source", "name"}: records and lists the remote volume.
void remoteBeginRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/remote/files" {"source", "files"}: follows moves and imports other
// files off the main loop; answers the ids whose pictures are needed.
void remoteFilesRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/remote/thumb" {"source", "id", "path", "kind", "jpeg", ...}: imports
// one file with its picture off the main loop; "ok" says whether it was stored.
void remoteThumbRoute(AgentState& state, const Request& request, const Respond& respond);
// POST "/remote/end" {"source", "ids", "name"}: deletes the items whose ids
// the sync did not see, unless the list looks cut short, and renews the volume.
void remoteEndRoute(AgentState& state, const Request& request, const Respond& respond);

}  // namespace quorvin
