// Remote imports into a real catalog file and vector index, with the
// generated image and face models, pictures made by ImageMagick and a real
// portrait: rows, frames, text, place, thumbnail, faces, replacement and
// the failures before and after the catalog write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/Encoders.h"
#include "analysis/Faces.h"
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "platform/ImageDecoder.h"
#include "search/SearchIndex.h"
#include "support/CatalogFixture.h"
#include "support/TestSupport.h"

namespace quorvin::test {
namespace {

namespace fs = std::filesystem;
using Kind = Catalog::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used as the latitude of the /nan.jpg import, whose gps and place are both expected to stay
// empty.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One import reaches the catalog, the vector index and the thumbnail folder. The fixture keeps a
// handle on all three, so a test can check that they agree after a success and what is left of
// each after a failure.
class IndexerRemote : public CatalogFixture {
 protected:
  // The imports below name gdrive:me as their volume, so its row is put in before a test body
  // runs. The last argument is the mount path, which a remote volume does not have.
  IndexerRemote() { catalog.trash().upsertVolume("gdrive:me", "Drive", std::nullopt); }

  // A white picture with black words in it.
  Image words(int width, int height, const std::string& text) {
    // The counter gives each picture a file of its own, so a second call in one test does not
    // overwrite the first.
    fs::path file = dir / ("words" + std::to_string(pictures_++) + ".png");
    writeText(file, width, height, {{text, 28, 24, height / 2}});
    // A picture that cannot be decoded comes back as an empty Image, so the failure shows in the
    // import or the expectations that follow.
    return decodeImage(file, 0).value_or(Image());
  }
  // A smooth gradient: nothing in it to read.
  static Image plain(int width, int height) {
    Image image(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        uint8_t* p = image.pixel(x, y);
        // Red grows to the right and green downwards. As x stays below width the result fits a
        // byte: at width 64 the last column gets 63 * 255 / 64 = 251.
        p[0] = static_cast<uint8_t>(x * 255 / width);
        p[1] = static_cast<uint8_t>(y * 255 / height);
        p[2] = 128;
      }
    return image;
  }

  int64_t import(const std::string& path, Kind kind, const std::optional<Image>& image,
                 std::optional<double> lat = std::nullopt, std::optional<double> lon = std::nullopt,
                 double duration = 0) {
    // The remote ID is built from the path, so /a.jpg is stored with key/a.jpg and a test can work
    // out the value to expect. Time and size are fixed: importing a path twice differs only in
    // what the caller passes, and the item must still be replaced.
    return indexer->indexRemote({.volumeUUID = "gdrive:me", .relativePath = path, .remoteID = "key" + path,
                                 .kind = kind, .mtime = 1'700'000'000, .size = 4321, .duration = duration,
                                 .image = image, .lat = lat, .lon = lon});
  }

  std::string column(const std::string& name, int64_t id) {
    // The column name is pasted into the statement while the id is bound, so pass plain column
    // names only. at(0) throws when no item has that id, which fails the test instead of comparing
    // with an empty string.
    return texts("SELECT " + name + " FROM items WHERE id=?", {id}).at(0);
  }
  // The items the vector index holds rows of.
  std::set<int64_t> indexed() const {
    std::set<int64_t> ids;
    // The all-ones query is only a way to list what is there: the order of the hits does not
    // matter, and the limit of 100 is far above the few rows a test makes. The set counts an item
    // once even if several of its frames are hit.
    for (const auto& hit : index->search(std::vector<float>(embeddingDim(), 1.0f), 100)) ids.insert(hit.itemID);
    return ids;
  }
  // No value means that there is no readable thumbnail, which the tests take as none written.
  std::optional<ImageSize> thumbnailSize(int64_t id) const { return imageSize(indexer->thumbnailPath(id)); }

  // Members are built in the order they are declared, so encoder and index have to stay above
  // indexer, whose initialiser passes both on.
  std::shared_ptr<ImageEncoder> encoder = std::make_shared<ImageEncoder>(modelsDir() / "siglip2_image.onnx", 1,
                                                                         ImageEncoder::Accelerator::cpu, std::nullopt);
  std::shared_ptr<SearchIndex> index = std::make_shared<SearchIndex>();
  // The catalog belongs to the base fixture. The aliasing constructor with an empty owner makes a
  // shared_ptr that points at it without owning it, so letting go of the indexer does not delete
  // the catalog. The fixture's own reference to the indexer is dropped before the base class is
  // destroyed.
  std::shared_ptr<Indexer> indexer =
      Indexer::create(std::shared_ptr<Catalog>(std::shared_ptr<Catalog>(), &catalog), index, encoder);

 private:
  int pictures_ = 0;
};

TEST_F(IndexerRemote, PhotoWithAPictureIsEmbeddedReadAndThumbnailed) {
  Image image = words(448, 252, "PASAR MALAM");
  int64_t id = import("/Foto/pasar.png", Kind::photo, image, std::nullopt, std::nullopt, 0);

  auto item = catalog.items().items({id}, false);
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0].name, "pasar.png");
  EXPECT_EQ(item[0].kind, Kind::photo);
  EXPECT_EQ(item[0].mtime, 1'700'000'000);
  EXPECT_EQ(item[0].size, 4321);
  EXPECT_EQ(item[0].device, "");
  EXPECT_EQ(item[0].source, "");
  // No content hash is made for a remote item; the column holds a dash, as it does for files of
  // kind other in the scan tests.
  EXPECT_EQ(column("chash", id), "-");
  EXPECT_EQ(column("remote", id), "key/Foto/pasar.png");
  EXPECT_EQ(column("gps", id), "");
  EXPECT_EQ(column("place", id), "");
  // The words are drawn in capitals and stored in lower case.
  EXPECT_EQ(column("ocr", id), "pasar malam");
  EXPECT_NEAR(real("SELECT indexed_at FROM items WHERE id=?", {id}), now(), 60);

  auto frames = catalog.items().frames(id);
  ASSERT_EQ(frames.size(), 1u);
  // A photo's single frame has the time -1, while a video's poster gets 0, as the next test shows.
  EXPECT_EQ(frames[0].ts, -1.0);
  // The expected vector comes from the same encoder and the same preparation, so the largest
  // difference in one component may only be rounding.
  EXPECT_LT(maxDifference(frames[0].embedding, encoder->embed(prepareImage(image))), 1e-6f);
  EXPECT_THAT(indexed(), ElementsAre(id));
  auto thumb = thumbnailSize(id);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 448);  // at its own size: not above 512
  EXPECT_EQ(thumb->height, 252);
}

TEST_F(IndexerRemote, KindPictureAndPositionDecideWhatIsWritten) {
  // One import and what it should leave behind. An empty frameTimes also says that the item must
  // be missing from the vector index.
  struct Case {
    std::string path;
    Kind kind;
    std::optional<Image> image;
    std::optional<double> lat, lon;
    std::vector<double> frameTimes;
    std::string ocr, gps, place;
    std::optional<ImageSize> thumbnail;
  };
  Image text = words(320, 120, "HALO");
  // The kind decides about frame and text: /doc.pdf carries the same HALO picture as /poster.mp4
  // but gets neither, only place and thumbnail. Thumbnails fit into 512 a side: 2048x1536 is
  // divided by 4 to 512x384, and 513x200 becomes 512 by 199.6, rounded to 200. Half a position,
  // one that is not a number and a latitude of 95 are dropped without failing the import.
  std::vector<Case> cases = {
      {"/poster.mp4",
       Kind::video,
       text,
       -6.1754,
       106.8272,
       {0.0},
       "halo",
       "-6.17540,106.82720",
       "Jakarta, Indonesia",
       ImageSize{320, 120}},
      {"/doc.pdf",
       Kind::other,
       text,
       48.8566,
       2.3522,
       {},
       "",
       "48.85660,2.35220",
       "Paris, Île-de-France, France",
       ImageSize{320, 120}},
      {"/big.psd", Kind::other, plain(2048, 1536), {}, {}, {}, "", "", "", ImageSize{512, 384}},
      {"/edge.jpg", Kind::photo, plain(513, 200), {}, {}, {-1.0}, "", "", "", ImageSize{512, 200}},
      {"/bare.jpg",
       Kind::photo,
       std::nullopt,
       -6.1754,
       106.8272,
       {},
       "",
       "-6.17540,106.82720",
       "Jakarta, Indonesia",
       std::nullopt},
      {"/bare.mov", Kind::video, std::nullopt, {}, {}, {}, "", "", "", std::nullopt},
      {"/half.jpg", Kind::photo, std::nullopt, -6.1754, std::nullopt, {}, "", "", "", std::nullopt},
      {"/nan.jpg", Kind::photo, std::nullopt, kNaN, 106.8, {}, "", "", "", std::nullopt},
      {"/far.jpg", Kind::photo, std::nullopt, 95.0, 10.0, {}, "", "", "", std::nullopt},
  };
  std::set<int64_t> embedded;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int64_t id = import(c.path, c.kind, c.image, c.lat, c.lon, 12.5);
    EXPECT_EQ(column("kind", id), Catalog::rawValue(c.kind));
    EXPECT_EQ(column("remote", id), "key" + c.path);
    EXPECT_EQ(real("SELECT duration FROM items WHERE id=?", {id}), 12.5);
    std::vector<double> times;
    for (const auto& frame : catalog.items().frames(id)) times.push_back(frame.ts);
    EXPECT_EQ(times, c.frameTimes);
    if (!c.frameTimes.empty()) embedded.insert(id);
    EXPECT_EQ(column("ocr", id), c.ocr);
    EXPECT_EQ(column("gps", id), c.gps);
    EXPECT_EQ(column("place", id), c.place);
    auto thumb = thumbnailSize(id);
    // Asserted, not merely expected, because the block below reads both optionals.
    ASSERT_EQ(thumb.has_value(), c.thumbnail.has_value());
    if (thumb) {
      EXPECT_EQ(thumb->width, c.thumbnail->width);
      EXPECT_EQ(thumb->height, c.thumbnail->height);
    }
  }
  // Checked once all cases are in, so vectors filed under an item that should have none would show
  // up here.
  EXPECT_EQ(std::set<int64_t>(indexed()), embedded);
  // No face model was given to the indexer in this test, so even the pictures of kind photo leave
  // no face rows.
  EXPECT_EQ(number("SELECT COUNT(*) FROM faces"), 0);
}

TEST_F(IndexerRemote, ImportingThePathAgainReplacesTheItem) {
  int64_t first = import("/a.jpg", Kind::photo, plain(64, 48));
  // A further file filed under the first item's id, next to its <id>.jpg. Replacing the item has
  // to clear both, or the file would outlive its row.
  writeFile(catalog.thumbsDir() / (std::to_string(first) + ".5.jpg"), "stale preview");
  int64_t second = import("/a.jpg", Kind::photo, plain(80, 60));
  // Replacing means a new row with a new id, so ids held from before the import no longer name the
  // item.
  EXPECT_NE(second, first);
  EXPECT_THAT(texts("SELECT id FROM items WHERE rel_path='/a.jpg'"), ElementsAre(std::to_string(second)));
  EXPECT_THAT(indexed(), ElementsAre(second));
  EXPECT_FALSE(fs::exists(indexer->thumbnailPath(first)));
  EXPECT_FALSE(fs::exists(catalog.thumbsDir() / (std::to_string(first) + ".5.jpg")));
  EXPECT_EQ(thumbnailSize(second)->width, 80);
  EXPECT_EQ(index->count(), 1);

  // A row in the trash at the path gives way too, with its files.
  catalog.trash().markTrashed({second});
  // The test takes the vectors out itself, so the empty index at the end shows that an import
  // without a picture added none.
  index->remove(second);
  int64_t third = import("/a.jpg", Kind::photo, std::nullopt);
  EXPECT_FALSE(fs::exists(indexer->thumbnailPath(second)));
  EXPECT_THAT(texts("SELECT id FROM items WHERE rel_path='/a.jpg'"), ElementsAre(std::to_string(third)));
  EXPECT_THAT(indexed(), IsEmpty());
}

TEST_F(IndexerRemote, FacesOfThePictureAreFiledIntoPeople) {
  auto portrait = decodeImage(facePhoto(), 0);
  ASSERT_TRUE(portrait);
  auto clusters = std::make_shared<FaceClusters>();
  // Handed over before the first import, since pictures imported earlier would not have been
  // searched for faces.
  indexer->setFaces(Indexer::Faces{std::make_shared<FaceEncoder>(modelsDir() / "face_embed.onnx"), clusters});

  int64_t photo = import("/astronaut.png", Kind::photo, *portrait);
  ASSERT_EQ(number("SELECT COUNT(*) FROM faces WHERE item_id=?", {photo}), 1);
  // The catalog holds a single face at this point, so the highest id is the one just filed.
  auto face = catalog.people().face(catalog.people().maxFaceID());
  ASSERT_TRUE(face);
  EXPECT_EQ(face->ts, -1.0);
  // The box is given in fractions of the picture: the face must lie between a quarter and six
  // tenths of its width.
  EXPECT_GT(face->box.x, 0.25);
  EXPECT_LT(face->box.x + face->box.w, 0.6);
  // The first face of a new person also becomes that person's cover.
  EXPECT_EQ(number("SELECT cover_face FROM people WHERE id=?", {face->personID}), face->id);
  EXPECT_EQ(clusters->faceCount(), 1u);

  // A video poster is searched at ts 0; the same face joins the same person.
  int64_t video = import("/talk.mp4", Kind::video, *portrait);
  EXPECT_THAT(texts("SELECT person_id || ' ' || ts FROM faces WHERE item_id=?", {video}),
              ElementsAre(std::to_string(face->personID) + " 0.0"));
  // No faces for kind other, nor with face scanning off.
  int64_t other = import("/scan.tiff", Kind::other, *portrait);
  // The item of kind other came in with scanning still on, so its kind alone kept faces away; the
  // photo after this line has the right kind and is held back by the switch alone.
  indexer->setFaceScanEnabled(false);
  int64_t off = import("/off.png", Kind::photo, *portrait);
  EXPECT_EQ(number("SELECT COUNT(*) FROM faces WHERE item_id IN (?, ?)", {other, off}), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM people"), 1);
}

TEST_F(IndexerRemote, FailuresBeforeTheWriteChangeNothingAndLaterOnesAreThrown) {
  int64_t old = import("/a.jpg", Kind::photo, plain(64, 48));
  // Run after a refused import of the same path: the old row, its vectors and its thumbnail must
  // all be in place, so nothing may be cleared before the picture has been prepared and embedded.
  auto unchanged = [&] {
    EXPECT_THAT(texts("SELECT id FROM items"), ElementsAre(std::to_string(old)));
    EXPECT_THAT(indexed(), ElementsAre(old));
    EXPECT_TRUE(fs::exists(indexer->thumbnailPath(old)));
  };
  // An empty picture cannot be prepared.
  EXPECT_THROW(import("/a.jpg", Kind::photo, Image()), PreprocessError);
  unchanged();
  // Without an image encoder a picture cannot be embedded.
  auto bare = Indexer::create(std::shared_ptr<Catalog>(std::shared_ptr<Catalog>(), &catalog), index, nullptr);
  EXPECT_THROW(bare->indexRemote({.volumeUUID = "gdrive:me", .relativePath = "/a.jpg", .remoteID = "k",
                                  .kind = Kind::photo, .image = plain(8, 8)}),
               std::runtime_error);
  unchanged();
  // A kind other needs no encoder.
  int64_t doc = bare->indexRemote({.volumeUUID = "gdrive:me", .relativePath = "/doc.txt", .remoteID = "k",
                                   .kind = Kind::other, .image = plain(8, 8)});
  EXPECT_TRUE(fs::exists(indexer->thumbnailPath(doc)));

  // The write fails: the old row stays, its index rows and files are gone.
  std::string trigger = failOn("INSERT", "items", "1");
  EXPECT_THROW(import("/a.jpg", Kind::photo, plain(64, 48)), Catalog::CatalogError);
  EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE id=?", {old}), 1);
  // This also holds with /doc.txt still in the catalog, because kind other has no vectors.
  EXPECT_THAT(indexed(), IsEmpty());
  EXPECT_FALSE(fs::exists(indexer->thumbnailPath(old)));
  // Without this the next import would already stop at the INSERT and not get as far as storing
  // the place.
  A::exec(catalog, "DROP TRIGGER " + trigger);

  // The place cannot be stored: thrown after the write, so the item is there
  // with its key, but without index rows or thumbnail.
  failOn("UPDATE OF gps", "items", "1");
  // The position is what makes the import update gps; without one the trigger would not fire.
  EXPECT_THROW(import("/b.jpg", Kind::photo, plain(64, 48), -6.2, 106.8), Catalog::CatalogError);
  auto b = texts("SELECT id FROM items WHERE rel_path='/b.jpg'");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(column("remote", std::stoll(b[0])), "key/b.jpg");
  EXPECT_THAT(indexed(), IsEmpty());
  EXPECT_FALSE(fs::exists(indexer->thumbnailPath(std::stoll(b[0]))));
}

}  // namespace
}  // namespace quorvin::test
