// The per-file pipeline over real photos and videos, with the generated
// image and face models: rows, frames, text, places, thumbnails, preview
// frames, copies, the trash and faces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <functional>

#include "analysis/Encoders.h"
#include "analysis/Faces.h"
#include "analysis/MediaPreprocess.h"
#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "platform/ImageDecoder.h"
#include "support/BlockedImageOperation.h"
#include "support/IndexerFixture.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test::IndexerFixture;
using test::writePicture;

// The tests hand this encoder to the fixture's indexer. Two of them also keep the pointer and run
// it themselves, so they can compare stored embeddings with their own for exact equality.
std::shared_ptr<ImageEncoder> imageEncoder() {
  return std::make_shared<ImageEncoder>(test::modelsDir() / "siglip2_image.onnx", 1, ImageEncoder::Accelerator::cpu,
                                        std::nullopt);
}

// Black words on white, large enough to be read.
void writeSign(const fs::path& file, const std::string& text) {
  test::writeText(file, 480, 160, {{text, 56, 20, 105}});
}

// A two-second video of 96 × 64 from an ffmpeg source such as "testsrc" or
// "color=c=gray", every frame a key frame.
void writeVideo(const fs::path& file, const std::string& source) {
  fs::create_directories(file.parent_path());
  // In an ffmpeg source the first option follows "=" and later ones follow ":". So "testsrc"
  // becomes "testsrc=s=96x64:r=10:d=2", and "color=c=gray" becomes
  // "color=c=gray:s=96x64:r=10:d=2".
  std::string options = source.find('=') == std::string::npos ? "=" : ":";
  test::runFFmpeg({"-f", "lavfi", "-i", source + options + "s=96x64:r=10:d=2", "-c:v", "libx264", "-g", "1", "-pix_fmt",
                   "yuv420p", file.string()});
}

std::vector<std::vector<float>> embeddingsOf(Catalog& catalog, int64_t id) {
  std::vector<std::vector<float>> out;
  for (const auto& frame : catalog.items().frames(id)) out.push_back(frame.embedding);
  return out;
}

// The preview frames of an item, each name with the item's id taken off.
std::map<std::string, std::string> previewsOf(const IndexerFixture& f, int64_t id) {
  std::map<std::string, std::string> out;
  // Taking the id off lets the previews of two items be compared as maps. For item 12, "12.37.jpg"
  // is kept under ".37.jpg", while the thumbnail "12.jpg" leaves just ".jpg" and is skipped.
  for (const auto& name : f.thumbsOf(id)) {
    std::string tail = name.substr(name.find('.'));
    if (tail != ".jpg") out[tail] = test::readFile(f.catalog->thumbsDir() / name);
  }
  return out;
}

TEST(IndexerPipeline, IndexesPhotosVideosAndOtherFiles) {
  const std::shared_ptr<ImageEncoder> encoder = imageEncoder();
  IndexerFixture f(encoder);
  const fs::path& t = f.tree;
  writePicture(t / "photos" / "plain.jpg", "gradient:red-blue", "120x80");
  writePicture(t / "photos" / "camera.jpg", "xc:orange", "120x80");
  // The position is given as positive numbers with S and E references, so the row's signed
  // "-6.20000,106.81667" shows that the reference is applied: south turns 6.2 negative, and both
  // values are rounded to five decimals.
  test::mustRun({"exiftool", "-q", "-q", "-overwrite_original", "-EXIF:Make=Canon", "-EXIF:Model=Canon EOS 80D",
                 "-GPSLatitude=6.2", "-GPSLatitudeRef=S", "-GPSLongitude=106.816666", "-GPSLongitudeRef=E",
                 (t / "photos" / "camera.jpg").string()});
  // Stored sideways with orientation 6: 400 × 200 on disk, 200 × 400 upright.
  test::writeRedBlueHalves(t / "photos" / "rotated.jpg");
  // With -n exiftool takes 6 as the raw tag value instead of looking for a printed description.
  test::mustRun(
      {"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", (t / "photos" / "rotated.jpg").string()});
  writeSign(t / "photos" / "sign.png", "HELLO WORLD");
  // YCbCr with subsampled colour, as ffmpeg writes a camera JPEG to TIFF.
  writePicture(f.dir / "source.png", "gradient:orange-navy", "120x80");
  test::runFFmpeg({"-i", (f.dir / "source.png").string(), "-pix_fmt", "yuv420p", "-compression_algo", "deflate",
                   (t / "photos" / "subsampled.tiff").string()});
  writeVideo(t / "videos" / "clip.mp4", "testsrc");
  writeVideo(t / "videos" / "still.mp4", "color=c=gray");
  test::writeFile(t / "docs" / "readme.txt", "read me");
  test::writeFile(t / "docs" / "Thumbs.db", "junk");
  // This picture and the next three are valid, so their absence from the rows is due to where they
  // lie: a hidden folder, node_modules, an app bundle and the excluded path.
  writePicture(t / ".hidden" / "h.jpg", "xc:red");
  writePicture(t / "node_modules" / "n.png", "xc:red");
  writePicture(t / "Viewer.app" / "a.png", "xc:red");
  writePicture(t / "excluded" / "e.jpg", "xc:red");
  f.indexer->appendExcludedPath((t / "excluded").string());
  // The first two bytes are the marker that opens a JPEG, so the name and the start both look
  // right and the failure comes from decoding.
  test::writeFile(t / "bad.jpg", "\xff\xd8 not really a JPEG");
  // A named pipe with a photo's extension. Opening one for reading blocks until a writer appears,
  // so a scan that went by the extension alone would hang here.
  ASSERT_EQ(::mkfifo((t / "pipe.jpg").c_str(), 0600), 0);
  f.scan();

  auto rows = f.items();
  std::set<std::string> paths;
  for (const auto& [path, row] : rows) paths.insert(path);
  // Comparing whole sets catches both a missing file and one that should have been left out.
  EXPECT_EQ(paths,
            (std::set<std::string>{"photos/plain.jpg", "photos/camera.jpg", "photos/rotated.jpg", "photos/sign.png",
                                   "photos/subsampled.tiff", "videos/clip.mp4", "videos/still.mp4",
                                   "docs/readme.txt"}));
  Indexer::Progress end = f.indexer->progress();
  EXPECT_EQ(end.total, 8);
  EXPECT_EQ(end.done, 8);
  ASSERT_TRUE(end.lastError.has_value());
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
  // rest of the message is the decoder's own wording and is left open.
  EXPECT_EQ(end.lastError->rfind("bad.jpg: unreadable: ", 0), 0u) << *end.lastError;
  // The search index and the catalog hold the same frames, so their counts must agree after a
  // scan.
  EXPECT_EQ(f.index->count(), f.liveFrames());

  for (const char* path :
       {"photos/plain.jpg", "photos/camera.jpg", "photos/rotated.jpg", "photos/sign.png", "photos/subsampled.tiff"}) {
    SCOPED_TRACE(path);
    const auto& row = rows.at(path);
    EXPECT_EQ(row.kind, "photo");
    // The expected hash is worked out from the file as it lies on disk, after exiftool has changed
    // it, with the same function the indexer uses.
    EXPECT_EQ(row.chash, Indexer::contentHash(t / path, static_cast<int64_t>(fs::file_size(t / path))));
    EXPECT_EQ(row.duration, 0);
    auto frames = f.catalog->items().frames(row.id);
    ASSERT_EQ(frames.size(), 1u);
    // A photo's single frame carries the time -1, which no video frame has, since those start at 0
    // or later.
    EXPECT_EQ(frames[0].ts, -1.0);
    // Decoded once at 2 × clipSide, and that picture embedded.
    auto image = decodeImage(t / path, 2 * clipSide);
    ASSERT_TRUE(image.has_value());
    // Exact equality holds only if the indexer decoded at the same size and prepared the picture
    // in the same way. A second resize or another decode size would show up as slightly different
    // numbers.
    EXPECT_EQ(frames[0].embedding, encoder->embed(prepareImage(*image)));
    EXPECT_EQ(f.thumbsOf(row.id), (std::set<std::string>{std::to_string(row.id) + ".jpg"}));
  }
  auto rotated = imageSize(f.indexer->thumbnailPath(rows.at("photos/rotated.jpg").id));
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->width, 128);  // the 200 × 400 upright picture, reduced to 256 px
  EXPECT_EQ(rotated->height, 256);
  EXPECT_EQ(rows.at("photos/camera.jpg").device, "Canon EOS 80D");
  EXPECT_EQ(rows.at("photos/camera.jpg").source, "camera");
  EXPECT_EQ(rows.at("photos/camera.jpg").gps, "-6.20000,106.81667");
  EXPECT_EQ(rows.at("photos/plain.jpg").gps, "");
  EXPECT_EQ(rows.at("photos/plain.jpg").device, "");
  // The sign is written in capitals and the recognised text is stored in lower case.
  EXPECT_EQ(rows.at("photos/sign.png").ocr, "hello world");

  for (const char* path : {"videos/clip.mp4", "videos/still.mp4"}) {
    SCOPED_TRACE(path);
    const auto& row = rows.at(path);
    EXPECT_EQ(row.kind, "video");
    EXPECT_EQ(row.chash, Indexer::contentHash(t / path, static_cast<int64_t>(fs::file_size(t / path))));
    // At 10 frames a second one frame lasts 0.1 s, so the tolerance lets the container's duration
    // be off by one frame but not by two.
    EXPECT_NEAR(row.duration, 2.0, 0.15);
    auto frames = f.catalog->items().frames(row.id);
    ASSERT_EQ(static_cast<int64_t>(frames.size()), VideoSampler::framesPerVideo());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_GE(frames[i].ts, 0);
      EXPECT_LE(frames[i].ts, 2.0);
      if (i > 0) {
        // Strictly rising times mean that no moment of the video is sampled twice.
        EXPECT_GT(frames[i].ts, frames[i - 1].ts);
      }
      // Video embeddings are stored with length 1, also those of the plain grey clip.
      EXPECT_NEAR(test::length(frames[i].embedding), 1.0, 1e-4);
    }
    // The thumbnail and four preview frames.
    EXPECT_EQ(f.thumbsOf(row.id).size(), 5u);
    EXPECT_TRUE(fs::exists(f.indexer->thumbnailPath(row.id)));
  }
  // A still scene is embedded once and that embedding stored for every frame.
  auto still = embeddingsOf(*f.catalog, rows.at("videos/still.mp4").id);
  for (const auto& e : still) EXPECT_EQ(e, still.front());

  EXPECT_EQ(rows.at("docs/readme.txt").kind, "other");
  // A file that is neither photo nor video has "-" in place of a hash. That differs from the empty
  // hash a photo gets when hashing is switched off.
  EXPECT_EQ(rows.at("docs/readme.txt").chash, "-");
}

TEST(IndexerPipeline, ShortClipsGetPreviewFramesFromTheirWholeLength) {
  IndexerFixture f(imageEncoder());
  // The clips have 90 and 120 frames, fewer than the 300 between key frames, so the first frame is
  // the sole key frame. A sampler that stopped at the nearest key frame would return the same
  // picture for each time.
  for (int seconds : {3, 4}) {
    // As a phone writes them: 30 frames a second, one key frame at the start.
    test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=96x64:r=30:d=" + std::to_string(seconds), "-c:v", "libx264", "-g",
                     "300", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                     (f.tree / ("clip" + std::to_string(seconds) + ".mp4")).string()});
  }
  f.scan();
  for (int seconds : {3, 4}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    const auto row = f.item("clip" + std::to_string(seconds) + ".mp4");
    ASSERT_TRUE(row);
    auto frames = f.catalog->items().frames(row->id);
    ASSERT_EQ(frames.size(), 8u);
    // The video is cut into eight equal parts and sampled in the middle of each. For 3 s the times
    // are 0.1875, 0.5625 and so on up to 2.8125. A sample may miss by half a frame, 1/60 s at 30
    // frames a second.
    for (size_t i = 0; i < frames.size(); ++i)
      EXPECT_NEAR(frames[i].ts, (static_cast<double>(i) + 0.5) * seconds / 8, 1.0 / 60 + 1e-6);
    // Frames 1, 3, 5 and 7, each in its own file, each a different picture.
    const std::map<std::string, std::string> previews = previewsOf(f, row->id);
    ASSERT_EQ(previews.size(), 4u);
    std::set<std::string> pictures;
    // Equal pictures fall together in the set, so four entries mean four different files.
    for (const auto& [name, bytes] : previews) pictures.insert(bytes);
    EXPECT_EQ(pictures.size(), 4u);
    // Preview names hold the time in tenths of a second, cut off and not rounded. The last sample
    // of the 3 s clip is at 2.8125 s, giving ".28.jpg"; that of the 4 s clip is at 3.75 s, giving
    // ".37.jpg".
    EXPECT_TRUE(previews.count("." + std::to_string(static_cast<int>(7.5 * seconds / 8 * 10)) + ".jpg"))
        << "the last one near the end";
  }
}

TEST(IndexerPipeline, APhotoThatCannotBeScaledFailsAndStoresNothing) {
  IndexerFixture f(imageEncoder());
  // Decoded without enlarging; the encoder's square enlarges it, which the
  // image library does through its affine operation alone.
  writePicture(f.tree / "small.jpg", "xc:orange", "120x80");
  {
    // The block lasts as long as this scope, so the later scan in this test can scale again.
    test::BlockedImageOperation blocked("VipsAffine");
    f.scan();
  }
  EXPECT_EQ(f.items().count("small.jpg"), 0u) << "no row with a black picture's embedding";
  EXPECT_EQ(f.index->count(), 0);
  const Indexer::Progress end = f.indexer->progress();
  // The message names the failing step, so "resize" shows that the file was decoded and then
  // failed at the encoder's square.
  EXPECT_EQ(end.lastError.value_or("").rfind("small.jpg: resize: ", 0), 0u) << end.lastError.value_or("");

  // The failure left no row behind, so an ordinary scan takes the file up again although it has
  // not changed.
  f.scan();
  ASSERT_EQ(f.items().count("small.jpg"), 1u) << "indexed once the library scales again";
  EXPECT_EQ(f.index->count(), 1);
}

TEST(IndexerPipeline, ReusesTheEmbeddingOfTheLastEmbeddedFrame) {
  const std::shared_ptr<ImageEncoder> encoder = imageEncoder();
  IndexerFixture f(encoder);
  // A horizontal ramp, lighter by `brightness`.
  auto frameOf = [](int brightness) {
    Image image(64, 64);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        // The brightest value used in this test is 62 + 63 + 40 = 165, so nothing wraps around in
        // the byte and a change of brightness moves all pixels by the same amount.
        for (int c = 0; c < 3; ++c) image.pixel(x, y)[c] = static_cast<uint8_t>(brightness + x + c * 20);
      }
    }
    return image;
  };
  auto embed = [&](const Image& image) { return encoder->embed(prepareImage(image)); };

  // Eight frames within the threshold of the first: one encoder run.
  std::vector<VideoSampler::Frame> still;
  // The brightness runs 60, 61, 62, 60 and so on. No frame is more than 2 grey levels from the
  // first, well under the threshold of 6.
  for (int j = 0; j < 8; ++j) still.push_back({0.25 * j, frameOf(60 + j % 3)});
  auto analysis = IndexerTestAccess::analyseFrames(*f.indexer, still);
  ASSERT_EQ(analysis.frames.size(), 8u);
  const auto first = embed(still[0].image);
  for (size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(analysis.frames[j].ts, 0.25 * static_cast<double>(j));
    EXPECT_EQ(analysis.frames[j].emb, first) << j;
  }
  EXPECT_NE(embed(still[2].image), first);  // so a second run would have shown
  // Of the eight frames, numbers 0 and 4 are kept for the face search, which are those at 0 s and
  // 1 s.
  ASSERT_EQ(analysis.faceImages.size(), 2u);
  EXPECT_EQ(analysis.faceImages[0].ts, 0.0);
  EXPECT_EQ(analysis.faceImages[1].ts, 1.0);
  EXPECT_EQ(analysis.ocr, "   ");  // frames 0, 3 and 6 read, nothing found

  // A slow pan, 4 grey levels a frame: each frame is compared with the last
  // one embedded, not with its predecessor.
  std::vector<VideoSampler::Frame> pan;
  for (int j = 0; j < 5; ++j) pan.push_back({static_cast<double>(j), frameOf(40 + 4 * j)});
  // Checks the step the pan relies on: one frame on is about 4 levels away, under the threshold,
  // and two frames on is about 8, over it.
  EXPECT_NEAR(IndexerTestAccess::difference(IndexerTestAccess::greyRendering(pan[0].image),
                                  IndexerTestAccess::greyRendering(pan[1].image)),
              4.0, 0.5);
  analysis = IndexerTestAccess::analyseFrames(*f.indexer, pan);
  ASSERT_EQ(analysis.frames.size(), 5u);
  // Brightness is 40, 44, 48, 52, 56. Frame 1 is 4 from frame 0 and reuses it; frame 2 is 8 away
  // and is embedded; frame 3 is 4 from frame 2 and reuses that; frame 4 is 8 away and is embedded.
  // Comparing with the predecessor would give all five the first embedding.
  std::vector<std::vector<float>> want = {embed(pan[0].image), embed(pan[0].image), embed(pan[2].image),
                                          embed(pan[2].image), embed(pan[4].image)};
  for (size_t j = 0; j < 5; ++j) EXPECT_EQ(analysis.frames[j].emb, want[j]) << j;

  // The difference is the mean of the absolute distances over the shorter length. {0, 10} against
  // {10, 0} gives 10 because the signs do not cancel, and {0, 0, 9} against {3, 3} gives 3 because
  // the 9 has no partner. An empty side gives 0.
  struct Case {
    std::vector<uint8_t> a, b;
    double difference;
  } cases[] = {
      {{}, {}, 0},       {{1, 2, 3}, {}, 0}, {{1, 2, 3}, {1, 2, 3}, 0}, {{0, 10}, {10, 0}, 10}, {{0, 0, 9}, {3, 3}, 3},
      {{255}, {0}, 255},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexerTestAccess::difference(c.a, c.b), c.difference);
  // The frames above are chosen around this threshold: 2 and 4 levels count as the same picture, 8
  // does not. If it changes, their brightness steps must change too.
  EXPECT_EQ(IndexerTestAccess::sameFrame(), 6.0);
}

TEST(IndexerPipeline, TouchedFilesKeepTheirRowsAndChangedOnesAreReplaced) {
  IndexerFixture f(imageEncoder());
  const fs::path sign = f.tree / "sign.png";
  writeSign(sign, "HELLO WORLD");
  f.scan();
  const auto first = *f.item("sign.png");
  ASSERT_EQ(first.ocr, "hello world");
  f.catalog->organiser().addTag("keep", {first.id});
  const std::string thumbnail = test::readFile(f.indexer->thumbnailPath(first.id));
  const double mtime = test::mtimeOf(sign);

  // Half a second off: the same file.
  test::setMtime(sign, mtime + 0.5);
  f.scan();
  EXPECT_EQ(f.indexer->progress().total, 0);
  EXPECT_EQ(f.item("sign.png")->mtime, first.mtime);

  // A second off: looked at again, but the content is the same, so the row
  // stays with its id, text, tags and thumbnail.
  test::setMtime(sign, mtime + 1.0);
  f.scan();
  EXPECT_EQ(f.indexer->progress().total, 1);
  auto touched = *f.item("sign.png");
  EXPECT_EQ(touched.id, first.id);
  EXPECT_DOUBLE_EQ(touched.mtime, mtime + 1.0);
  EXPECT_EQ(touched.ocr, "hello world");
  // The row was updated in place. A row deleted and written anew would have lost the tag.
  EXPECT_EQ(f.catalog->organiser().tags({first.id})[first.id], (std::vector<std::string>{"keep"}));
  EXPECT_EQ(test::readFile(f.indexer->thumbnailPath(first.id)), thumbnail);
  EXPECT_EQ(f.index->count(), 1);

  // New content: a new row; the old one's thumbnail and tags go with it.
  writeSign(f.dir / "next.png", "GOODBYE");
  // The new picture is made outside the scanned tree and moved over the old one, so the path
  // changes from one complete file to the other.
  fs::rename(f.dir / "next.png", sign);
  f.scan();
  auto changed = *f.item("sign.png");
  EXPECT_NE(changed.id, first.id);
  EXPECT_EQ(changed.ocr, "goodbye");
  EXPECT_TRUE(f.thumbsOf(first.id).empty());
  EXPECT_TRUE(fs::exists(f.indexer->thumbnailPath(changed.id)));
  // Tags belong to the row and not to the path, so the new content starts without any.
  EXPECT_TRUE(f.catalog->organiser().tags({changed.id}).empty());
  EXPECT_EQ(f.items().size(), 1u);
  EXPECT_EQ(f.index->count(), 1);
}

TEST(IndexerPipeline, AnUnchangedFileGetsTheLostPicturesAgain) {
  IndexerFixture f(imageEncoder());
  writePicture(f.tree / "photo.jpg", "gradient:red-blue", "120x80");
  writeVideo(f.tree / "clip.mp4", "testsrc");
  f.scan();
  const int64_t photo = f.item("photo.jpg")->id, clip = f.item("clip.mp4")->id;
  f.catalog->organiser().addTag("keep", {photo, clip});
  // These names and the preview bytes are the state that each repair below must bring back
  // exactly.
  const std::set<std::string> photoFiles = f.thumbsOf(photo), clipFiles = f.thumbsOf(clip);
  ASSERT_EQ(clipFiles.size(), 5u);
  const std::map<std::string, std::string> previews = previewsOf(f, clip);

  // As a kill between an item's row and its pictures leaves it.
  struct Case {
    const char* what;
    std::function<void()> lose;
  };
  const std::vector<Case> cases = {
      {"the photo's thumbnail", [&] { fs::remove(f.indexer->thumbnailPath(photo)); }},
      {"the video's thumbnail", [&] { fs::remove(f.indexer->thumbnailPath(clip)); }},
      {"the video's preview frames",
       [&] {
         // Leaves the thumbnail in place, so the preview frames have to be missed on their own
         // account.
         for (const auto& name : clipFiles)
           if (name != std::to_string(clip) + ".jpg") fs::remove(f.catalog->thumbsDir() / name);
       }},
      {"all of them",
       [&] {
         f.indexer->removeThumbnails({photo, clip});
       }},
  };
  // Each case starts from the complete set of pictures, which the scan of the case before has
  // restored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.lose();
    f.scan();
    EXPECT_EQ(f.thumbsOf(photo), photoFiles);
    EXPECT_EQ(f.thumbsOf(clip), clipFiles);
    EXPECT_EQ(previewsOf(f, clip), previews) << "made from the same samples";
    // The rows themselves were not touched.
    EXPECT_EQ(f.item("photo.jpg")->id, photo);
    EXPECT_EQ(f.item("clip.mp4")->id, clip);
    // Both items still have their tag, so the repair wrote pictures without replacing rows.
    EXPECT_EQ(f.catalog->organiser().tags({photo, clip}).size(), 2u);
  }
  // With every picture there, nothing is looked at.
  f.scan();
  EXPECT_EQ(f.indexer->progress().total, 0);
}

TEST(IndexerPipeline, WithoutThumbnailsAnUnchangedPhotoIsNotLookedAtAgain) {
  // The switch is set to an empty value and still acts, as the check for no thumbnails below
  // shows. It is set before the fixture builds the indexer.
  test::ScopedEnv noThumb{"QUORVIN_NO_THUMB", ""};
  IndexerFixture f(imageEncoder());
  writePicture(f.tree / "photo.jpg", "xc:red");
  f.scan();
  ASSERT_TRUE(f.thumbsOf(f.item("photo.jpg")->id).empty());
  f.scan();
  // With the switch on, a missing thumbnail does not count as lost. Otherwise the photo would be
  // queued again at each scan.
  EXPECT_EQ(f.indexer->progress().total, 0);
}

// Overwrites the file with as many zero bytes, keeping its modification
// time: its catalog row stays current, but no picture can be made from it.
void spoilKeepingSignature(const fs::path& file) {
  struct stat st {};
  // The status is read before the write, since writing changes the time that has to be put back. A
  // failed ASSERT here leaves just this helper, and the calling test goes on.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  test::writeFile(file, std::string(static_cast<size_t>(st.st_size), '\0'));
  // Access time first, then modification time, both to the nanosecond, so the indexer sees the
  // same size and time as in the row.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(IndexerPipeline, PicturesThatCannotBeMadeAreTriedOncePerVersionOfTheFile) {
  IndexerFixture f(imageEncoder());
  writePicture(f.tree / "photo.jpg", "gradient:red-blue", "120x80");
  writeVideo(f.tree / "clip.mp4", "testsrc");
  writePicture(f.tree / "fine.jpg", "xc:green");
  f.scan();
  const int64_t photo = f.item("photo.jpg")->id, clip = f.item("clip.mp4")->id;
  // Lost pictures of files that can no longer give any.
  spoilKeepingSignature(f.tree / "photo.jpg");
  spoilKeepingSignature(f.tree / "clip.mp4");
  f.indexer->removeThumbnails({photo, clip});

  f.scan();
  // The two spoiled files are queued and fine.jpg, which has its picture, is not.
  EXPECT_EQ(f.indexer->progress().total, 2) << "tried once";
  EXPECT_EQ(f.thumbsOf(photo).size(), 1u) << "a mark, no picture";
  EXPECT_EQ(f.thumbsOf(clip).size(), 1u);
  // The mark left by the failed try stands in for the picture, so later scans do not decode a
  // hopeless file again and again.
  for (int again = 0; again < 2; ++again) {
    f.scan();
    EXPECT_EQ(f.indexer->progress().total, 0) << "nothing queued";
  }
  // The marks are no pictures: a copy's pictures are not taken from them.
  for (const auto& name : f.thumbsOf(photo)) EXPECT_TRUE(name.ends_with(".unmade")) << name;

  // A new version is tried again, and the mark goes with the old row.
  fs::remove(f.tree / "photo.jpg");
  writePicture(f.tree / "photo.jpg", "gradient:green-white", "120x90");
  f.scan();
  // Just the photo is queued: the clip is unchanged and its mark still holds.
  EXPECT_EQ(f.indexer->progress().total, 1);
  const int64_t remade = f.item("photo.jpg")->id;
  EXPECT_EQ(f.thumbsOf(remade), (std::set<std::string>{std::to_string(remade) + ".jpg"}));
  // The new row may be given the number of the deleted one, and then these are its own files. The
  // old id is therefore checked only when the two differ.
  if (remade != photo) EXPECT_TRUE(f.thumbsOf(photo).empty());
  // The rows themselves were kept.
  EXPECT_EQ(f.item("clip.mp4")->id, clip);
  EXPECT_FALSE(f.item("clip.mp4")->gone);
}

TEST(IndexerPipeline, FilesComingBackFromTheTrashKeepTheirIds) {
  IndexerFixture f(imageEncoder());
  const fs::path& t = f.tree;
  writePicture(t / "photo.jpg", "gradient:red-blue", "120x80");
  writeVideo(t / "clip.mp4", "testsrc");
  f.scan();
  const int64_t photo = f.item("photo.jpg")->id;
  const int64_t clip = f.item("clip.mp4")->id;
  const auto previews = previewsOf(f, clip);
  ASSERT_EQ(previews.size(), 4u);
  // Nine frames: one of the photo and eight of the video.
  const int64_t frames = f.index->count();

  // Moving a file out of the tree and back keeps its size and time, which is what lets it be
  // recognised later.
  fs::rename(t / "photo.jpg", f.dir / "photo.jpg");
  fs::rename(t / "clip.mp4", f.dir / "clip.mp4");
  f.scan();
  EXPECT_TRUE(f.item("photo.jpg")->gone);
  EXPECT_TRUE(f.item("clip.mp4")->gone);
  // Rows in the trash stay in the catalog, but their frames leave the search index.
  EXPECT_EQ(f.index->count(), 0);

  // Back with the same time and size: restored, by a scan and by a pending path.
  fs::rename(f.dir / "photo.jpg", t / "photo.jpg");
  fs::rename(f.dir / "clip.mp4", t / "clip.mp4");
  std::atomic<int> changes{0};
  f.indexer->setOnCatalogChanged([&] { ++changes; });
  // Just the clip is handed in as a pending path. The photo is left for the scan below, so both
  // ways back are covered.
  f.ingest({t / "clip.mp4"});
  EXPECT_EQ(changes.load(), 2);  // the return from the trash, and the handled path
  f.scan();
  EXPECT_EQ(f.item("photo.jpg")->id, photo);
  EXPECT_EQ(f.item("clip.mp4")->id, clip);
  EXPECT_EQ(f.livePaths().size(), 2u);
  // The index has the same count as before the trash, so the frames were put back once and not
  // twice.
  EXPECT_EQ(f.index->count(), frames);
  EXPECT_EQ(previewsOf(f, clip), previews);
  EXPECT_TRUE(fs::exists(f.indexer->thumbnailPath(photo)));

  // Back touched but with the same content: restored all the same.
  fs::rename(t / "photo.jpg", f.dir / "photo.jpg");
  f.scan();
  ASSERT_TRUE(f.item("photo.jpg")->gone);
  fs::rename(f.dir / "photo.jpg", t / "photo.jpg");
  // Three seconds is beyond the tolerance for file times, so size and time no longer match and the
  // content has to decide.
  test::setMtime(t / "photo.jpg", test::mtimeOf(t / "photo.jpg") + 3);
  f.scan();
  EXPECT_EQ(f.item("photo.jpg")->id, photo);
  EXPECT_FALSE(f.item("photo.jpg")->gone);
  EXPECT_DOUBLE_EQ(f.item("photo.jpg")->mtime, test::mtimeOf(t / "photo.jpg"));
  EXPECT_EQ(f.index->count(), frames);
  EXPECT_TRUE(fs::exists(f.indexer->thumbnailPath(photo)));

  // Back with other content: a new row, and the trashed row's files are deleted.
  fs::remove(t / "photo.jpg");
  // This scan puts the old row in the trash before the new file appears, so the next one meets a
  // trashed row at a path with other content.
  f.scan();
  writePicture(t / "photo.jpg", "gradient:green-white", "160x80");
  f.scan();
  auto again = *f.item("photo.jpg");
  EXPECT_FALSE(again.gone);
  EXPECT_NE(again.id, photo);
  EXPECT_TRUE(f.thumbsOf(photo).empty());
  EXPECT_EQ(f.index->count(), f.liveFrames());
}

TEST(IndexerPipeline, CopiesReuseTheFramesAndFilesOfAKnownCopy) {
  IndexerFixture f(imageEncoder());
  const fs::path& t = f.tree;
  writeSign(t / "sign.png", "HELLO WORLD");
  writeVideo(t / "clip.mp4", "testsrc");
  f.scan();
  const auto sign = *f.item("sign.png");
  const auto clip = *f.item("clip.mp4");

  // Copies added later, with other names and times.
  fs::create_directories(t / "backup");
  fs::copy_file(t / "sign.png", t / "backup" / "sign.png");
  fs::copy_file(t / "clip.mp4", t / "backup" / "clip.mp4");
  test::setMtime(t / "backup" / "sign.png", 1'600'000'000);
  f.scan();
  // Just the two copies are queued; the originals are left alone.
  EXPECT_EQ(f.indexer->progress().total, 2);

  for (const auto& [copyPath, original] : {std::pair{"backup/sign.png", sign}, std::pair{"backup/clip.mp4", clip}}) {
    SCOPED_TRACE(copyPath);
    auto copy = *f.item(copyPath);
    EXPECT_NE(copy.id, original.id);
    EXPECT_EQ(copy.kind, original.kind);
    EXPECT_EQ(copy.chash, original.chash);
    EXPECT_EQ(copy.duration, original.duration);
    // The empty text is also the proof that the copy was not read, since the same picture gives
    // "hello world" when it is.
    EXPECT_EQ(copy.ocr, "");  // no text recognition for a copy
    EXPECT_EQ(embeddingsOf(*f.catalog, copy.id), embeddingsOf(*f.catalog, original.id));
    EXPECT_EQ(test::readFile(f.indexer->thumbnailPath(copy.id)), test::readFile(f.indexer->thumbnailPath(original.id)));
    EXPECT_EQ(previewsOf(f, copy.id), previewsOf(f, original.id));
  }
  // Equal previews would also hold if both items had none, so the original is checked to have its
  // four.
  EXPECT_EQ(previewsOf(f, clip.id).size(), 4u);
  EXPECT_EQ(f.item("sign.png")->ocr, "hello world");
  EXPECT_EQ(f.index->count(), f.liveFrames());
}

TEST(IndexerPipeline, FramesAreMovedIntoTheCatalogWriteNotCopied) {
  IndexerFixture f(imageEncoder());
  writePicture(f.tree / "a.jpg", "gradient:red-blue", "120x80");
  fs::copy_file(f.tree / "a.jpg", f.tree / "b.jpg");
  // No scan runs in this test, so it writes the volume's row itself before any item is stored.
  f.catalog->trash().upsertVolume(f.volume().uuid(), f.volume().name(), f.volume().mountPath().string());
  // The first is decoded and embedded; the second, of the same content, takes the first's frames.
  for (const char* name : {"a.jpg", "b.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path file = f.tree / name;
    IndexerTestAccess::Work work{.file = file,
                                 .volumeUUID = f.volume().uuid(),
                                 .rel = f.rel(file),
                                 .kind = Catalog::Kind::photo,
                                 .size = static_cast<int64_t>(fs::file_size(file))};
    // The hash links the two files: it is the same for both, so the second finds the first's row
    // and takes its frames without decoding.
    work.hash = Indexer::contentHash(file, work.size);
    IndexerTestAccess::writeContent(*f.indexer, f.volume(), work.rel, 1.0, work);
    // The frames are empty because they were handed over, not because none were made: the catalog
    // holds one for this item.
    EXPECT_TRUE(work.frames.empty());
    EXPECT_EQ(f.catalog->items().frames(work.id).size(), 1u);
  }
  EXPECT_EQ(f.index->count(), 2);
}

TEST(IndexerPipeline, StageSwitchesActOnPhotosOnly) {
  {
    // The switches are set before the fixture is built and go away with this block, so the next
    // block starts without them.
    test::ScopedEnv noEmbed("QUORVIN_NO_EMBED", "");
    test::ScopedEnv noOCR("QUORVIN_NO_OCR", "");
    test::ScopedEnv noThumb("QUORVIN_NO_THUMB", "");
    IndexerFixture f(imageEncoder());
    writeSign(f.tree / "sign.png", "HELLO WORLD");
    writeVideo(f.tree / "clip.mp4", "testsrc");
    f.scan();
    auto sign = *f.item("sign.png");
    EXPECT_EQ(sign.ocr, "");
    // Without embedding the photo still gets its one frame, filled with zeros at the full length.
    EXPECT_EQ(embeddingsOf(*f.catalog, sign.id),
              (std::vector<std::vector<float>>{std::vector<float>(static_cast<size_t>(embeddingDim()))}));
    EXPECT_TRUE(f.thumbsOf(sign.id).empty());
    auto clip = *f.item("clip.mp4");
    // The video is embedded as usual despite the switch.
    for (const auto& e : embeddingsOf(*f.catalog, clip.id)) EXPECT_NEAR(test::length(e), 1.0, 1e-4);
    EXPECT_EQ(previewsOf(f, clip.id).size(), 4u);
    // The thumbnail switch does reach the video's own thumbnail, though its four preview frames
    // are still made.
    EXPECT_FALSE(fs::exists(f.indexer->thumbnailPath(clip.id)));
  }
  {
    test::ScopedEnv noHash("QUORVIN_NO_HASH", "");
    IndexerFixture f(imageEncoder());
    writeSign(f.tree / "sign.png", "HELLO WORLD");
    fs::copy_file(f.tree / "sign.png", f.tree / "twin.png");
    // Either file would have an empty text if it had been taken as a copy of the other.
    f.scan();
    // Without hashes no copy is known: both are read.
    for (const char* path : {"sign.png", "twin.png"}) {
      EXPECT_EQ(f.item(path)->chash, "") << path;
      EXPECT_EQ(f.item(path)->ocr, "hello world") << path;
    }
  }
}

TEST(IndexerPipeline, FilesFacesIntoPeopleAndKeepsThemWhenTouched) {
  IndexerFixture f(imageEncoder());
  auto clusters = std::make_shared<FaceClusters>();
  // The test keeps its own pointer to the clusters, so it can count the faces the indexer files in
  // them.
  f.indexer->setFaces(Indexer::Faces{std::make_shared<FaceEncoder>(test::modelsDir() / "face_embed.onnx"), clusters});
  fs::copy_file(test::facePhoto(), f.tree / "portrait.png");
  f.scan();
  const int64_t id = f.item("portrait.png")->id;
  auto faces = CatalogTestAccess::query(
      *f.catalog, "SELECT id, person_id, ts, x, y, w, h, quality FROM faces", {}, [](const Catalog::Row& r) {
        // Columns are read by position, in the order of the SELECT. The item's id is not selected,
        // so its place is filled with 0.
        return Catalog::Face{r.integer(0), 0, r.integer(1), r.real(2), {r.real(3), r.real(4), r.real(5), r.real(6)},
                             r.real(7)};
      });
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].ts, -1.0);
  EXPECT_GE(faces[0].quality, 0.25);
  // The box is stored as fractions of the picture's width and height, not in pixels.
  for (double v : {faces[0].box.x, faces[0].box.y, faces[0].box.w, faces[0].box.h}) {
    EXPECT_GT(v, 0);
    EXPECT_LT(v, 1);
  }
  auto people = f.catalog->people().people(1, 10);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].id, faces[0].personID);
  // The person's one face is also the cover.
  EXPECT_EQ(people[0].coverFace, faces[0].id);
  EXPECT_EQ(clusters->faceCount(), 1u);

  // Touched: the same row and the same face.
  test::setMtime(f.tree / "portrait.png", test::mtimeOf(f.tree / "portrait.png") + 5);
  f.scan();
  EXPECT_EQ(f.item("portrait.png")->id, id);
  // The touched file went through a scan again, yet the person has the same single face on the
  // same item. Searching for faces anew would have added a second.
  EXPECT_EQ(f.catalog->people().faces(faces[0].personID, 10), (std::vector<Catalog::FaceOnItem>{{faces[0].id, id}}));

  // A copy takes the frames but finds no faces of its own.
  fs::copy_file(f.tree / "portrait.png", f.tree / "copy.png");
  f.scan();
  EXPECT_TRUE(f.catalog->people().peopleIn(f.item("copy.png")->id).empty());
  EXPECT_EQ(clusters->faceCount(), 1u);
}

TEST(IndexerPipeline, AFaceWhosePersonCannotBeMadeIsClusteredUnderMinusOneAndNotStored) {
  IndexerFixture f(imageEncoder());
  auto clusters = std::make_shared<FaceClusters>();
  f.indexer->setFaces(Indexer::Faces{std::make_shared<FaceEncoder>(test::modelsDir() / "face_embed.onnx"), clusters});
  // Makes the catalog refuse new people from here on, so the scan can find the face but cannot
  // create anyone for it.
  test::addRefusingTrigger(*f.catalog, "no_people", "INSERT", "people", "1");
  fs::copy_file(test::facePhoto(), f.tree / "portrait.png");
  f.scan();
  // The refused person does not cost the photo its row.
  ASSERT_TRUE(f.item("portrait.png"));
  EXPECT_EQ(CatalogTestAccess::count(*f.catalog, "SELECT COUNT(*) FROM faces"), 0);
  EXPECT_EQ(CatalogTestAccess::count(*f.catalog, "SELECT COUNT(*) FROM people"), 0);
  // The clusters keep the face under the id the failed creation gave.
  EXPECT_EQ(clusters->faceCount(), 1u);
  // Removing the person -1 empties the clusters, which shows that the face was filed under that
  // id.
  clusters->remove(-1);
  EXPECT_EQ(clusters->faceCount(), 0u);
}

}  // namespace
}  // namespace quorvin
