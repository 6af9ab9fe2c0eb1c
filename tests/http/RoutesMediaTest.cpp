// The page, tour, frame, thumbnail, media, reveal and face routes through the
// router, on a real engine with the generated models, over real pictures and
// videos made by ImageMagick and ffmpeg on a volume mounted in a temporary
// folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "http/Routes.h"
#include "platform/FileReveal.h"
#include "platform/ImageDecoder.h"
#include "platform/JPEGWriter.h"
#include "support/CatalogAccess.h"
#include "support/SearchRoutes.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using Query = std::map<std::string, std::string>;
using test::getRequest;

// The id goes in last and replaces an "i" already in the query. forItem(5, {{"ts", "13"}}) gives
// i=5 and ts=13.
Query forItem(int64_t id, Query more = {}) {
  more["i"] = std::to_string(id);
  return more;
}

// The width and height of a JPEG answer's bytes; absent when they are no picture.
std::optional<std::pair<int, int>> pictureSize(const std::string& bytes) {
  // Decoding the bytes, where a look at the header would do for the size, also shows that they
  // form a readable picture.
  auto image = decodeImage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  if (!image) return std::nullopt;
  return std::pair(image->width, image->height);
}

// Differing sizes and greys give differing bytes, so a test can tell by comparing bytes which
// stored file an answer came from.
std::string jpegOf(int width, int height, uint8_t grey) {
  Image image(width, height);
  std::fill(image.rgb.begin(), image.rgb.end(), grey);
  const std::vector<uint8_t> bytes = encodeJPEG(image, 90);
  return std::string(bytes.begin(), bytes.end());
}

// Items on a volume mounted in the temporary folder ("m"), besides the
// fixture's v1 (mounted elsewhere, empty) and v2 (offline).
class RoutesMedia : public test::SearchRoutes {
 protected:
  // The volume is entered twice: in the catalog, where items refer to it, and in the engine's
  // volume list together with v1 and v2. The folder is made first, so the path exists by the time
  // it is registered. The member mount is already set when this body runs.
  RoutesMedia() {
    fs::create_directories(mount);
    catalog().trash().upsertVolume("m", "Media", mount.string());
    EngineTestAccess::setVolumeCache(engine(), {volumeOne(), volumeTwo(), {"m", "Media", mount.string(), 0, 0}});
    agent();
  }

  int64_t addItem(const std::string& relativePath, Catalog::Kind kind, const std::string& volume = "m",
                  std::vector<Catalog::FrameInput> frames = {}) {
    // The ninth value is the video's length in seconds; 0 means not measured yet, so routes that
    // need it must find it elsewhere. Indexing the same path again as another kind gives a new row
    // with a new id.
    return catalog().items().upsertItem({volume, relativePath, kind, 1'700'000'000, 10, frames, "", "", 0, "", ""});
  }

  // The response, whatever its kind.
  std::optional<Response> respond(const Request& request) {
    std::future<Response> pending = send(request);
    return responseOf(pending);
  }
  // The bytes of a 200 JPEG answer that the browser may keep; absent otherwise.
  std::optional<std::string> picture(const Request& request) {
    std::optional<Response> response = respond(request);
    // An answer of another kind, such as an empty 404 or a file, gives nothing. Data with a wrong
    // status, type or cache flag fails the test here, but its bytes are still returned.
    const auto* data = response ? std::get_if<Response::Data>(&response->value()) : nullptr;
    if (data == nullptr) return std::nullopt;
    EXPECT_EQ(data->status, 200);
    EXPECT_EQ(data->type, "image/jpeg");
    EXPECT_TRUE(data->cache);
    return data->bytes;
  }
  // True for 404 with an empty body.
  bool emptyNotFound(const Request& request) {
    std::optional<Response> response = respond(request);
    // The kind matters as well as the status: a 404 that carries a JSON error is a different
    // answer and does not count here.
    const auto* empty = response ? std::get_if<Response::Empty>(&response->value()) : nullptr;
    return empty != nullptr && empty->status == 404;
  }
  // The answer names a path and a type and does not hold the contents, so tests check which file
  // would be sent.
  std::optional<Response::File> fileAnswer(const Request& request) {
    std::optional<Response> response = respond(request);
    const auto* file = response ? std::get_if<Response::File>(&response->value()) : nullptr;
    if (file == nullptr) return std::nullopt;
    return *file;
  }

  fs::path thumbs() { return catalog().thumbsDir(); }
  fs::path thumbFile(int64_t id) { return thumbs() / (std::to_string(id) + ".jpg"); }
  // The second number is the time in tenths of a second: 12.3 s of item 5 is "5.123.jpg". The
  // item's plain thumbnail is "5.jpg".
  fs::path frameFile(int64_t id, int64_t tenths) {
    return thumbs() / (std::to_string(id) + "." + std::to_string(tenths) + ".jpg");
  }

  // A 15 s test video of 320 × 240 on the mounted volume.
  int64_t addVideo(const std::string& name) {
    // At ten pictures a second each tenth has a picture of its own, the last one starting at 14.9
    // s.
    test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=15", "-pix_fmt", "yuv420p",
                     (mount / name).string()});
    // The item is stored without its length, so a request for a time in it cannot rely on the
    // catalog to know where the video ends.
    return addItem("/" + name, Catalog::Kind::video);
  }
  int64_t addPhoto(const std::string& name, const std::string& size) {
    test::mustRun({test::kConvert, "-size", size, "gradient:white-black", (mount / name).string()});
    return addItem("/" + name, Catalog::Kind::photo);
  }

  fs::path mount = dir / "mnt";
};

// ---- Page and tour --------------------------------------------------------------

TEST_F(RoutesMedia, ThePageIsReadAnewAndNeverCached) {
  state.uiFile = dir / "ui" / "index.html";
  test::writeFile(state.uiFile, "<html>one</html>");
  // Both paths lead to the same file and the same answer.
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    std::optional<Response> page = respond(getRequest(path));
    const auto* data = page ? std::get_if<Response::Data>(&page->value()) : nullptr;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->status, 200);
    EXPECT_EQ(data->type, "text/html; charset=utf-8");
    // Without this the browser could go on showing an old page after the file has changed.
    EXPECT_FALSE(data->cache);
    EXPECT_EQ(data->bytes, "<html>one</html>");
  }
  // The same path with new contents: the next answer must show them, so the page cannot have been
  // held in memory.
  test::writeFile(state.uiFile, "<html>two</html>");
  EXPECT_EQ(std::get<Response::Data>(respond(getRequest("/"))->value()).bytes, "<html>two</html>");

  fs::remove(state.uiFile);
  test::RouteAnswer missing = ask(getRequest("/index.html"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (ordered_json{{"error", "ui not found: " + state.uiFile.string()}}));
  // A link in the page's place is not followed.
  test::writeFile(dir / "elsewhere.html", "<html>elsewhere</html>");
  // The link's target exists and can be read, yet the answer is the same as for a missing page.
  fs::create_symlink(dir / "elsewhere.html", state.uiFile);
  EXPECT_EQ(ask(getRequest("/")).body, (ordered_json{{"error", "ui not found: " + state.uiFile.string()}}));
  // The page is served for GET; a POST to the same path falls through to the general answer for
  // unknown routes.
  EXPECT_EQ(ask(test::postRequest("/", "")).body, ordered_json::parse(R"({"error":"not found"})"));
}

TEST_F(RoutesMedia, TourFilesNeedPlainNames) {
  state.uiFile = dir / "ui" / "index.html";
  // The tour lies in the folder "tour" beside the page's file. Several of the files made here
  // exist although requests for them must fail, so those refusals rest on the name or the kind of
  // entry and not on absence.
  test::writeFile(dir / "ui" / "tour" / "intro-1.mp4", "video");
  test::writeFile(dir / "ui" / "tour" / "step2.jpg", "picture");
  test::writeFile(dir / "ui" / "tour" / "Intro.mp4", "video");
  test::writeFile(dir / "ui" / "tour" / "a.png", "picture");
  test::writeFile(dir / "ui" / "x.jpg", "picture");
  fs::create_symlink(dir / "ui" / "x.jpg", dir / "ui" / "tour" / "linked.jpg");
  // A folder whose name has the accepted form, to show that the entry must also be a regular file.
  fs::create_directories(dir / "ui" / "tour" / "folder.mp4");

  std::optional<Response::File> video = fileAnswer(getRequest("/tour/intro-1.mp4"));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->path, dir / "ui" / "tour" / "intro-1.mp4");
  EXPECT_EQ(video->type, "video/mp4");
  std::optional<Response::File> still = fileAnswer(getRequest("/tour/step2.jpg"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->type, "image/jpeg");
  // Refused are a capital letter, another ending, a step up written plainly or percent-encoded, an
  // empty name, a second dot, a missing file, a subfolder, a link and a folder. The empty 404 is
  // the same for all of them.
  for (const char* path :
       {"/tour/Intro.mp4", "/tour/a.png", "/tour/../x.jpg", "/tour/", "/tour/%2e%2e/x.jpg", "/tour/intro-1.mp4.jpg",
        "/tour/intro-1.MP4", "/tour/missing.mp4", "/tour/sub/a.jpg", "/tour/linked.jpg", "/tour/folder.mp4"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(emptyNotFound(getRequest(path)));
  }
  // Without the slash the path is not a tour path, so the JSON error for unknown routes comes back
  // and not the empty 404.
  EXPECT_EQ(ask(getRequest("/tour")).body, ordered_json::parse(R"({"error":"not found"})"));
}

// ---- Frames and thumbnails --------------------------------------------------------

TEST_F(RoutesMedia, FramesListIdsAndPositions) {
  const std::vector<float> e = test::axisEmbedding(1);
  const int64_t photo = addItem("/p.jpg", Catalog::Kind::photo, "m", {{-1, e}});
  // The frames are given out of order, 4.5 before 0.5, so the ascending order checked below comes
  // from the catalog or the route.
  const int64_t video = addItem("/v.mp4", Catalog::Kind::video, "m", {{4.5, e}, {0.5, e}});
  const std::vector<Catalog::Frame> photoFrames = catalog().items().frames(photo),
                                    videoFrames = catalog().items().frames(video);

  // A photo's one frame has the position -1, which stands for no time.
  EXPECT_EQ(ask(getRequest("/frames", forItem(photo))).body,
            (ordered_json{{"frames", {{{"i", photo}, {"ts", -1.0}, {"frame", photoFrames.at(0).frameID}}}}}));
  const ordered_json frames = ask(getRequest("/frames", forItem(video))).body["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["ts"], 0.5);
  EXPECT_EQ(frames[1]["ts"], 4.5);
  EXPECT_EQ(frames[0]["frame"], videoFrames.at(0).frameID);
  // A missing, unknown or unreadable id gives an empty list and no error, so the caller handles
  // one shape of answer.
  for (const Query& query : {Query{}, Query{{"i", "999999"}}, Query{{"i", "x"}}}) {
    EXPECT_EQ(ask(getRequest("/frames", query)).body, ordered_json::parse(R"({"frames":[]})"));
  }
}

// The item behind "/thumb" is kept in memory between requests; every change
// of its row shows in the next answer: trashed, restored (also through
// another connection), indexed again as another kind (a new row), deleted.
TEST_F(RoutesMedia, ThumbAnswersFollowEveryChangeOfTheItemAtOnce) {
  // On the offline disk, so that a video's time is answered from its stored frames.
  const int64_t first = addItem("/clip.mp4", Catalog::Kind::photo, "v2");
  // The two pictures differ, so each answer shows whether it came from the thumbnail or from the
  // frame.
  const std::string thumb = jpegOf(16, 12, 30), frame = jpegOf(8, 8, 90);
  // A change made here passes by the catalog's own methods, so a kept item that is dropped only by
  // those methods would still be served. Each statement commits by itself and the connection is
  // closed before the next request.
  auto otherConnection = [&](const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(catalog().path().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  // The steps refer to this variable, not to a copy, so once it is set to the new row's id later
  // requests and steps use that id.
  int64_t id = first, reindexed = -1;
  auto pictures = [&] {
    test::writeFile(thumbFile(id), thumb);
    // 130 tenths are 13.0 s, exactly the time asked for below, so the nearest stored frame is not
    // in doubt.
    test::writeFile(frameFile(id, 130), frame);
  };
  pictures();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> plain, atTime;  // none: 404 with an empty body
  };
  // The steps build on each other and must run in this order. While the item is a photo its time
  // is ignored, so both requests give the thumbnail although a frame file exists; as a video it
  // gives the frame for the one with a time.
  const std::vector<Step> steps = {
      {"as first indexed", [] {}, thumb, thumb},
      {"trashed", [&] { catalog().trash().markTrashed({id}); }, std::nullopt, std::nullopt},
      {"restored", [&] { catalog().trash().restore(id); }, thumb, thumb},
      {"trashed by another connection",
       [&] { otherConnection("UPDATE items SET gone_at=1 WHERE id=" + std::to_string(id)); }, std::nullopt,
       std::nullopt},
      {"restored by another connection",
       [&] { otherConnection("UPDATE items SET gone_at=NULL WHERE id=" + std::to_string(id)); }, thumb, thumb},
      {"indexed again as a video: the old row is gone",
       [&] {
         // The id still names the old row here, so this step shows that the old id stops
         // answering. The next step moves on to the new id.
         reindexed = addItem("/clip.mp4", Catalog::Kind::video, "v2");
         EXPECT_NE(reindexed, id) << "ids are not reused";
       },
       std::nullopt, std::nullopt},
      {"the new row",
       [&] {
         id = reindexed;
         pictures();
       },
       thumb, frame},
      {"deleted", [&] { catalog().items().deleteItems(std::vector<int64_t>{id}); }, std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The change runs once, before both rounds. A stale answer would show in the first round, a
    // wrongly kept one in the second.
    step.change();
    // Asked twice: the second answer comes from what was kept.
    for (int again = 0; again < 2; ++again) {
      const Request plain = getRequest("/thumb", forItem(id));
      const Request atTime = getRequest("/thumb", forItem(id, {{"ts", "13"}}));
      if (step.plain) {
        EXPECT_EQ(picture(plain), step.plain);
      } else {
        EXPECT_TRUE(emptyNotFound(plain));
      }
      if (step.atTime) {
        EXPECT_EQ(picture(atTime), step.atTime);
      } else {
        EXPECT_TRUE(emptyNotFound(atTime));
      }
    }
  }
}

TEST_F(RoutesMedia, ThumbnailsOfPhotosAndTimesThatNameNoFrame) {
  const int64_t photo = addItem("/p.jpg", Catalog::Kind::photo);
  const int64_t video = addVideo("clip.mp4");
  const std::string photoThumb = jpegOf(32, 24, 10), videoThumb = jpegOf(32, 18, 200);
  test::writeFile(thumbFile(photo), photoThumb);
  test::writeFile(thumbFile(video), videoThumb);

  EXPECT_EQ(picture(getRequest("/thumb", forItem(photo))), photoThumb);
  // A photo has no times, so a valid one is ignored.
  EXPECT_EQ(picture(getRequest("/thumb", forItem(photo, {{"ts", "5"}}))), photoThumb);
  // A time that does not read, is not finite or whose tenths do not fit
  // 64 bits counts as none.
  for (const char* ts : {"abc", "1e999", "-1e999", "1e300", "9.3e17", ""}) {
    // 1e999 is beyond a double, 1e300 is finite but far too large, and 9.3e17 s would be 9.3e18
    // tenths, just above the 64-bit limit of about 9.22e18. All of them get the plain thumbnail
    // and no error.
    SCOPED_TRACE(ts);
    EXPECT_EQ(picture(getRequest("/thumb", forItem(video, {{"ts", ts}}))), videoThumb);
  }
  // The two files are the thumbnails written above, so none of the odd times led to a frame file.
  EXPECT_EQ(std::distance(fs::directory_iterator(thumbs()), fs::directory_iterator()), 2) << "no frame made";

  fs::remove(thumbFile(photo));
  // A known photo whose thumbnail file is missing answers just like a missing or unknown id.
  for (const Query& query : {forItem(photo), Query{}, Query{{"i", "999999"}}}) {
    EXPECT_TRUE(emptyNotFound(getRequest("/thumb", query)));
  }
}

TEST_F(RoutesMedia, FramesAtATimeAreMadeFromTheVideoOnce) {
  const int64_t video = addVideo("clip.mp4");
  std::optional<std::string> frame = picture(getRequest("/thumb", forItem(video, {{"ts", "12.37"}})));
  ASSERT_TRUE(frame);
  // The frame keeps the video's own size and is not scaled to a thumbnail.
  EXPECT_EQ(pictureSize(*frame), std::pair(320, 240));
  // 12.37 s is 123.7 tenths, cut to 123 and not rounded to 124.
  ASSERT_TRUE(fs::exists(frameFile(video, 123)));
  EXPECT_EQ(test::readFile(frameFile(video, 123)), *frame);

  // Kept: the stored file is what later requests get.
  const std::string kept = jpegOf(16, 12, 99);
  test::writeFile(frameFile(video, 123), kept);
  // 12.31 s falls in the same tenth, 123. Getting the grey picture back shows that the stored file
  // was read and the video was not decoded again.
  EXPECT_EQ(picture(getRequest("/thumb", forItem(video, {{"ts", "12.31"}}))), kept);

  // A file that gives no frame: nothing is written, nothing sent.
  test::writeFile(mount / "broken.mp4", "not a video");
  const int64_t broken = addItem("/broken.mp4", Catalog::Kind::video);
  EXPECT_TRUE(emptyNotFound(getRequest("/thumb", forItem(broken, {{"ts", "2"}}))));
  EXPECT_FALSE(fs::exists(frameFile(broken, 20)));
}

// The frames stored per video are bounded by its length: a time before the
// start is the start, one past the end is the end.
TEST_F(RoutesMedia, FramesOnDemandStayWithinTheVideo) {
  const int64_t video = addVideo("clip.mp4");  // 15 s, its length not in the catalog yet
  struct Case {
    const char* ts;
    int64_t n;
  };
  // Here n is the tenth under which the frame must be stored. -3 is drawn up to 0, 100 is drawn
  // down to the end at 150, and 14.99 lies inside, where 149.9 is cut to 149.
  for (const Case& c : std::vector<Case>{{"-0.05", 0},
                                         {"-3", 0},
                                         {"-1e9", 0},
                                         {"15", 150},
                                         {"15.04", 150},
                                         {"100", 150},
                                         {"1e9", 150},
                                         {"14.99", 149}}) {
    SCOPED_TRACE(c.ts);
    std::optional<std::string> frame = picture(getRequest("/thumb", forItem(video, {{"ts", c.ts}})));
    ASSERT_TRUE(fs::exists(frameFile(video, c.n)));
    // Under EXPECT_TRUE a mismatch does not print the bytes of two JPEGs. An absent answer
    // compares unequal to the file's text, so it fails as well.
    EXPECT_TRUE(frame == test::readFile(frameFile(video, c.n)));
  }
  // Sixty more requests, for 16 to 45 s and for -1 to -30 s, which without the bounds would each
  // leave a file of their own.
  for (int i = 1; i <= 30; ++i) {
    picture(getRequest("/thumb", forItem(video, {{"ts", std::to_string(15 + i)}})));
    picture(getRequest("/thumb", forItem(video, {{"ts", std::to_string(-i)}})));
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(thumbs())) names.insert(entry.path().filename().string());
  // Only the start, the end and 14.9 s are stored, however many times outside the video were asked
  // for.
  EXPECT_EQ(names,
            (std::set<std::string>{frameFile(video, 0).filename().string(), frameFile(video, 149).filename().string(),
                                   frameFile(video, 150).filename().string()}));

  // The catalog's length, once measured, is the one used.
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=15", "-pix_fmt", "yuv420p",
                   (mount / "measured.mp4").string()});
  // The row says 3 s although the file runs for 15, which shows which length is used: a request
  // for 10 s is drawn back to 3 s and stored as tenth 30, not 100.
  const int64_t measured = catalog().items().upsertItem(
      {"m", "/measured.mp4", Catalog::Kind::video, 1'700'000'000, 10, {}, "", "", 3.0, "", ""});
  ASSERT_TRUE(picture(getRequest("/thumb", forItem(measured, {{"ts", "10"}}))));
  EXPECT_TRUE(fs::exists(frameFile(measured, 30)));
  EXPECT_FALSE(fs::exists(frameFile(measured, 100)));
}

TEST_F(RoutesMedia, ParallelRequestsForOneMissingFrameAllGetWholePictures) {
  const int64_t video = addVideo("clip.mp4");
  std::vector<std::future<Response>> pending;
  // All eight are sent before the first answer is awaited, so they can meet while the frame is
  // still missing.
  for (int i = 0; i < 8; ++i) pending.push_back(send(getRequest("/thumb", forItem(video, {{"ts", "7.5"}}))));
  for (auto& answer : pending) {
    std::optional<Response> response = responseOf(answer);
    ASSERT_TRUE(response);
    const auto* data = std::get_if<Response::Data>(&response->value());
    ASSERT_NE(data, nullptr);
    // Decoding to the full size shows that no request was given a file another one had only partly
    // written.
    EXPECT_EQ(pictureSize(data->bytes), std::pair(320, 240));
  }
  EXPECT_TRUE(pictureSize(test::readFile(frameFile(video, 75))));
  // The frame is the one entry left in the folder, so eight requests for one tenth leave a single
  // file.
  for (const auto& entry : fs::directory_iterator(thumbs())) {
    EXPECT_EQ(entry.path().filename(), frameFile(video, 75).filename()) << "no temporary file is left";
  }
}

TEST_F(RoutesMedia, OfflineVideosGetTheNearestStoredFrame) {
  const int64_t video = addItem("/gone.mp4", Catalog::Kind::video, "v2");
  const int64_t bare = addItem("/bare.mp4", Catalog::Kind::video, "v2");
  std::map<int64_t, std::string> stored;
  // Stored are frames at 0.5, 12.5, 25.0 and -4.0 s. Their greys are 55, 175, 44 (300 wraps round
  // at 256) and 10, so the pictures differ.
  for (int64_t n : {5, 125, 250, -40}) {
    stored[n] = jpegOf(8, 8, static_cast<uint8_t>(n + 50));
    test::writeFile(frameFile(video, n), stored[n]);
  }
  test::writeFile(thumbs() / (std::to_string(video) + ".12x.jpg"), jpegOf(8, 8, 1));   // no number: ignored
  // For item 7 this would be "70.130.jpg". Matched by its first digits alone it would be the exact
  // frame for 13 s and win over 125.
  test::writeFile(thumbs() / (std::to_string(video) + "0.130.jpg"), jpegOf(8, 8, 2));  // another item's
  const std::string thumb = jpegOf(10, 10, 3), bareThumb = jpegOf(12, 12, 4);
  test::writeFile(thumbFile(video), thumb);
  test::writeFile(thumbFile(bare), bareThumb);

  struct Case {
    const char* ts;
    int64_t n;
  };
  // 13 s is 5 tenths from 125. 19 s is 65 from 125 but 60 from 250. -2 s is 25 from 5 but 20 from
  // -40; drawn to the start first, as for a mounted video, it would give 5 instead.
  for (const Case& c : std::vector<Case>{{"13", 125}, {"0", 5}, {"-2", -40}, {"19", 250}, {"1e9", 250}}) {
    SCOPED_TRACE(c.ts);
    EXPECT_EQ(picture(getRequest("/thumb", forItem(video, {{"ts", c.ts}}))), stored[c.n]);
  }
  // With no stored frame at all the plain thumbnail stands in for the time asked for.
  EXPECT_EQ(picture(getRequest("/thumb", forItem(bare, {{"ts", "13"}}))), bareThumb);
  // Without a time the thumbnail is sent, although frames are stored for this item.
  EXPECT_EQ(picture(getRequest("/thumb", forItem(video))), thumb);
}

// ---- The item's media ----------------------------------------------------------

TEST_F(RoutesMedia, MediaStreamsVideosAndRendersOnlyPictures) {
  // The contents are no video, yet the files are served: the type comes from the name's ending, in
  // capitals or not, and nothing is decoded.
  test::writeFile(mount / "a.MOV", "movie");
  test::writeFile(mount / "b.m4v", "movie");
  const int64_t mov = addItem("/a.MOV", Catalog::Kind::video), m4v = addItem("/b.m4v", Catalog::Kind::video);
  std::optional<Response::File> quicktime = fileAnswer(getRequest("/media", forItem(mov)));
  ASSERT_TRUE(quicktime);
  EXPECT_EQ(quicktime->type, "video/quicktime");
  EXPECT_EQ(quicktime->path, mount / "a.MOV");
  EXPECT_EQ(fileAnswer(getRequest("/media", forItem(m4v)))->type, "video/mp4");

  const int64_t big = addPhoto("big.jpg", "4000x3000");
  std::optional<std::string> rendered = picture(getRequest("/media", forItem(big)));
  ASSERT_TRUE(rendered);
  // Larger pictures are scaled down until the longer side is 1600: 4000 × 3000 times 0.4 is 1600 ×
  // 1200.
  EXPECT_EQ(pictureSize(*rendered), std::pair(1600, 1200));
  // The stored orientation is applied.
  test::writeRedBlueHalves(mount / "turned.jpg");
  test::mustRun({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", (mount / "turned.jpg").string()});
  // Orientation 6 stands for a quarter turn, which swaps width and height, so the picture comes
  // out upright.
  EXPECT_EQ(pictureSize(*picture(getRequest("/media", forItem(addItem("/turned.jpg", Catalog::Kind::photo))))),
            std::pair(200, 400));

  // Documents and drawings are never fed to a renderer: the file goes out as it is.
  test::writeFile(mount / "notes.pdf",
                  "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>"
                  "endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 50 50]>>endobj\ntrailer<</Root 1 0 R>>\n"
                  "%%EOF\n");
  test::writeFile(mount / "logo.svg",
                  R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" )"
                  R"(fill="red"/></svg>)");
  test::writeFile(mount / "data.bin", std::string(1000, '\x07'));
  // The first two are well-formed and a renderer could draw them, so getting the file itself shows
  // that its type was what decided. The general type keeps a browser from showing them as pages.
  for (const char* name : {"notes.pdf", "logo.svg", "data.bin"}) {
    SCOPED_TRACE(name);
    const int64_t id = addItem(std::string("/") + name, Catalog::Kind::other);
    std::optional<Response::File> file = fileAnswer(getRequest("/media", forItem(id)));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, "application/octet-stream");
    EXPECT_EQ(file->path, mount / name);
  }

  const int64_t offline = addItem("/x.jpg", Catalog::Kind::photo, "v2");
  // A missing or unknown id is answered in the same words as an item on a disk that is not
  // mounted.
  for (const Query& query : {forItem(offline), Query{}, Query{{"i", "999999"}}}) {
    test::RouteAnswer answer = ask(getRequest("/media", query));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, ordered_json::parse(R"({"error":"offline"})"));
  }
}

// An indexed file replaced by a link (to a file the agent must not serve, or
// to a picture or video it could read): nothing is read through the link.
TEST_F(RoutesMedia, LinksPutInPlaceOfIndexedFilesAreNotFollowed) {
  const int64_t video = addVideo("clip.mp4");
  const int64_t photo = addPhoto("pic.jpg", "400x300");
  const int64_t other = addItem("/data.bin", Catalog::Kind::other);
  test::writeFile(dir / "secret.txt", "root:x:0:0");
  // A real video, like the real picture made next, gives a link a target that would decode.
  // Refusing it cannot be put down to unreadable contents.
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=5", "-pix_fmt", "yuv420p",
                   (dir / "other.mp4").string()});
  test::mustRun({test::kConvert, "-size", "400x300", "gradient:white-black", (dir / "other.jpg").string()});
  struct Case {
    int64_t id;
    const char* name;
    fs::path target;
  };
  // Each item is linked to the text file, and the video and the photo also to a target of their
  // own kind. /dev/zero has no end, so reading through that link would not finish.
  const std::vector<Case> cases = {{video, "clip.mp4", dir / "secret.txt"}, {video, "clip.mp4", dir / "other.mp4"},
                                   {photo, "pic.jpg", dir / "secret.txt"},  {photo, "pic.jpg", dir / "other.jpg"},
                                   {other, "data.bin", dir / "secret.txt"}, {video, "clip.mp4", "/dev/zero"}};
  // The face is added while the photo is still a real file; it is asked for after the loop, when
  // the photo's path is a link.
  const int64_t face =
      catalog().people().addFace(photo, catalog().people().newPerson(), -1, {0.25, 0.25, 0.5, 0.5}, 0.9, {1, 0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.target.string());
    // The file "data.bin" was never made, and removing a path that does not exist is no error. In
    // later rounds this removes the link of the round before.
    fs::remove(mount / c.name);
    fs::create_symlink(c.target, mount / c.name);
    test::RouteAnswer media = ask(getRequest("/media", forItem(c.id)));
    // The volume is mounted, so the error is "not found" and not "offline".
    EXPECT_EQ(media.status, 404);
    EXPECT_EQ(media.body, ordered_json::parse(R"({"error":"not found"})"));
    EXPECT_TRUE(emptyNotFound(getRequest("/thumb", forItem(c.id, {{"ts", "2"}}))));
  }
  // By now the photo's path links to other.jpg, a readable picture of the same size. A crop would
  // be possible if the link were followed.
  EXPECT_TRUE(emptyNotFound(getRequest("/face", forItem(face)))) << "no thumbnail to fall back on";
  EXPECT_TRUE(fs::is_empty(thumbs())) << "no frame or crop made through a link";
}

TEST_F(RoutesMedia, RevealShowsMountedFilesWithoutWaiting) {
  FileReveal::Tools tools;
  tools.busSend = dir / "dbus-send";
  // The script takes the place of the real tool and writes its arguments to a log, so the test
  // sees what would be shown without a desktop.
  test::writeRecordingTool(*tools.busSend, dir / "bus.log", "exit 0");
  // The object is replaced on the loop's thread, so the swap cannot run at the same time as a
  // request handled there.
  test::onLoop(state.loop, [&] { state.reveal() = std::make_unique<FileReveal>(tools); });
  const int64_t mounted = addItem("/DCIM/a b.jpg", Catalog::Kind::photo);
  const int64_t offline = addItem("/x.jpg", Catalog::Kind::photo, "v2");
  auto runs = [&] { return fs::exists(dir / "bus.log") ? test::readFile(dir / "bus.log") : std::string(); };

  // The answer is ok for a missing, unknown or offline item too, so the caller cannot learn from
  // it whether anything was shown.
  for (const Query& query : {Query{}, Query{{"i", "999999"}}, forItem(offline), forItem(mounted)}) {
    EXPECT_EQ(ask(getRequest("/reveal", query)).body, ordered_json::parse(R"({"ok":true})"));
  }
  // The answer does not wait for the tool, so the log may still be empty when the last request
  // returns.
  ASSERT_TRUE(test::waitUntil([&] { return !runs().empty(); }));
  const std::string logged = runs();
  const std::string uri = FileReveal::fileURI(mount / "DCIM" / "a b.jpg");
  // The logged arguments end in "|", so including it checks that the URI is the whole argument and
  // not just the start of a longer one.
  EXPECT_NE(logged.find("array:string:" + uri + "|"), std::string::npos) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "only the mounted item is shown";
}

// ---- Face crops ----------------------------------------------------------------

TEST(RoutesMediaHelpers, FaceCropsAreTheBoxWithItsMarginClippedToThePicture) {
  constexpr double kInf = std::numeric_limits<double>::infinity(), kNaN = std::nan("");
  struct Case {
    Catalog::Box box;
    int width, height;
    std::optional<PixelRect> rect;
  };
  // The first box is widened by 0.07 on each side, 0.35 of its width 0.2: x runs from 0.33 to
  // 0.67, or 330 to 670 of 1000, and y from 0.23 to 0.62, or 184 to 496 of 800. The second is cut
  // off at the right and bottom edges. In the third, 13.5 becomes 14. Boxes outside the picture,
  // without width or not finite give nothing, nor do finite ones so large that scaling overflows.
  for (const Case& c : std::vector<Case>{
           {{0.4, 0.3, 0.2, 0.25}, 1000, 800, PixelRect{330, 184, 340, 312}},
           {{0.9, 0.9, 0.2, 0.2}, 1000, 800, PixelRect{830, 664, 170, 136}},
           {{0.0, 0.0, 0.1, 0.1}, 100, 100, PixelRect{0, 0, 14, 14}},
           {{0.25, 0.25, 0.5, 0.5}, 3, 3, PixelRect{0, 0, 3, 3}},
           {{1.5, 1.5, 0.1, 0.1}, 1000, 800, std::nullopt},
           {{-0.8, 0.2, 0.1, 0.1}, 1000, 800, std::nullopt},
           {{0.4, 0.3, 0.0, 0.25}, 1000, 800, std::nullopt},
           {{kNaN, 0.3, 0.2, 0.2}, 1000, 800, std::nullopt},
           {{0.4, 0.3, kInf, 0.2}, 1000, 800, std::nullopt},
           {{0.4, 0.3, 1e308, 1e308}, 1000, 800, std::nullopt},
           {{-1e308, -1e308, 1e308, 1e308}, 1000, 800, std::nullopt},
       }) {
    SCOPED_TRACE(std::to_string(c.box.x) + " " + std::to_string(c.box.w));
    EXPECT_EQ(faceCropRect(c.box, c.width, c.height), c.rect);
  }
}

TEST(RoutesMediaHelpers, FrameNamesAreTheTenthsOfTheTimeInDecimal) {
  // Tenths are cut toward zero: 123.7 gives 123, -0.5 gives 0 without a sign, and -12.5 gives -12.
  EXPECT_EQ(frameFileName(5, 12.37), "5.123.jpg");
  EXPECT_EQ(frameFileName(5, -0.05), "5.0.jpg");
  EXPECT_EQ(frameFileName(5, -1.25), "5.-12.jpg");
  // 9.2e18 tenths still fit below the 64-bit limit of about 9.22e18; 9.3e18 do not. The limit is
  // checked before the conversion, which is undefined in C++ for a value out of range.
  EXPECT_EQ(frameFileName(5, 9.2e17), "5.9200000000000000000.jpg");
  for (double t : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan(""),
                   9.3e17, -9.3e17}) {
    EXPECT_EQ(frameFileName(5, t), std::nullopt) << t;
  }
}

class RoutesMediaFaces : public RoutesMedia {
 protected:
  // The box is in fractions of the picture's width and height, from the top left corner. The time
  // -1 marks a face in a photo, and every face gets a new person of its own.
  int64_t addFace(int64_t item, Catalog::Box box, double ts = -1) {
    return catalog().people().addFace(item, catalog().people().newPerson(), ts, box, 0.9, {1, 0, 0, 0});
  }
  fs::path cropFile(int64_t face) { return thumbs() / ("face-" + std::to_string(face) + ".jpg"); }
  // The face route also reads its id from "i", but it is the face's id and not the item's.
  Query forFace(int64_t face) { return forItem(face); }
};

TEST_F(RoutesMediaFaces, CropsFacesOnceAt160Pixels) {
  const int64_t photo = addPhoto("people.jpg", "1000x800");
  const int64_t face = addFace(photo, {0.4, 0.3, 0.2, 0.25});
  std::optional<std::string> crop = picture(getRequest("/face", forFace(face)));
  ASSERT_TRUE(crop);
  // The longer side becomes 160, and 312 × 160 / 340 is 146.8, rounded to 147.
  EXPECT_EQ(pictureSize(*crop), std::pair(160, 147));  // 340 × 312 scaled
  EXPECT_EQ(test::readFile(cropFile(face)), *crop);
  const std::string kept = jpegOf(20, 20, 77);
  test::writeFile(cropFile(face), kept);
  // A crop already stored is sent as it is; the photo is not read for it again.
  EXPECT_EQ(picture(getRequest("/face", forFace(face))), kept);

  // At the edge: clipped (170 × 136). Wholly outside or not finite: nothing.
  EXPECT_EQ(pictureSize(*picture(getRequest("/face", forFace(addFace(photo, {0.9, 0.9, 0.2, 0.2}))))),
            std::pair(160, 128));
  const int64_t outside = addFace(photo, {1.5, 1.5, 0.1, 0.1});
  EXPECT_TRUE(emptyNotFound(getRequest("/face", forFace(outside))));
  EXPECT_FALSE(fs::exists(cropFile(outside)));
  const int64_t endless = addFace(photo, {0.4, 0.3, 0.2, 0.25});
  // SQLite reads 9e999 as infinity, which puts a width in the row that the box given above did not
  // have.
  CatalogTestAccess::run(catalog(), "UPDATE faces SET w = 9e999 WHERE id = ?", {endless});
  EXPECT_TRUE(emptyNotFound(getRequest("/face", forFace(endless))));
  EXPECT_FALSE(fs::exists(cropFile(endless)));

  const int64_t trashed = addPhoto("gone.jpg", "100x100");
  const int64_t onTrashed = addFace(trashed, {0.4, 0.3, 0.2, 0.25});
  catalog().trash().markTrashed({trashed});
  // The trashed photo's file is still on the disk, so it is the state of its row that stops the
  // crop.
  for (const Query& query : {forFace(onTrashed), Query{}, Query{{"i", "999999"}}}) {
    EXPECT_TRUE(emptyNotFound(getRequest("/face", query)));
  }
}

TEST_F(RoutesMediaFaces, VideoFacesComeFromTheFrameAtTheirTime) {
  const int64_t video = addVideo("clip.mp4");
  // The video has no stored frame yet, so the picture at 3 s must be taken from the file itself.
  std::optional<std::string> crop = picture(getRequest("/face", forFace(addFace(video, {0.25, 0.25, 0.5, 0.5}, 3.0))));
  ASSERT_TRUE(crop);
  // Of the 320 × 240 frame, 272 × 204 with the margin, scaled to 160 × 120.
  EXPECT_EQ(pictureSize(*crop), std::pair(160, 120));
}

TEST_F(RoutesMediaFaces, OfflineItemsAreCroppedFromStoredPictures) {
  const int64_t photo = addItem("/p.jpg", Catalog::Kind::photo, "v2");
  test::writeFile(thumbFile(photo), jpegOf(400, 200, 128));
  // The offline photo is cropped from its 400 × 200 thumbnail. With its margin the box covers 0.85
  // of each side, 340 × 170, and is scaled to 160 × 80.
  EXPECT_EQ(pictureSize(*picture(getRequest("/face", forFace(addFace(photo, {0.25, 0.25, 0.5, 0.5}))))),
            std::pair(160, 80));
  const int64_t bare = addItem("/q.jpg", Catalog::Kind::photo, "v2");
  // Neither the photo nor a thumbnail can be read, so there is nothing to crop.
  EXPECT_TRUE(emptyNotFound(getRequest("/face", forFace(addFace(bare, {0.25, 0.25, 0.5, 0.5})))));

  // A video's stored frame counts when it is at most 0.6 s from the face.
  const int64_t video = addItem("/v.mp4", Catalog::Kind::video, "v2");
  test::writeFile(frameFile(video, 27), jpegOf(100, 100, 50));
  // The stored frame at 2.7 s is 0.7 s from this face, just too far. Nothing is kept for the
  // failed crop, so a later request is not tied to it.
  const int64_t far = addFace(video, {0.25, 0.25, 0.5, 0.5}, 2.0);
  EXPECT_TRUE(emptyNotFound(getRequest("/face", forFace(far))));
  EXPECT_FALSE(fs::exists(cropFile(far)));
  test::writeFile(frameFile(video, 26), jpegOf(40, 80, 50));
  // The frame at 2.6 s is exactly 0.6 s away and still counts. Its crop of 34 × 68 is enlarged to
  // 80 × 160, so small crops are scaled up as well; the square frame at 2.7 s would have given a
  // square.
  EXPECT_EQ(pictureSize(*picture(getRequest("/face", forFace(addFace(video, {0.25, 0.25, 0.5, 0.5}, 2.0))))),
            std::pair(80, 160));
}

}  // namespace
}  // namespace quorvin
