// Decoding, scaling and JPEG writing on pictures made by ImageMagick.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <cmath>
#include <limits>

#include "platform/Files.h"
#include "platform/ImageDecoder.h"
#include "platform/JPEGWriter.h"
#include "support/BlockedImageOperation.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test::kConvert;
using test::mustRun;

// Mean of one channel over a rectangle.
double mean(const Image& im, int c, int x0, int y0, int x1, int y1) {
  double sum = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n) sum += im.pixel(x, y)[c];
  return sum / n;
}

TEST(ImageDecoder, DecodesFormatsShrunkAndUpright) {
  test::TempDir dir;
  // Left half red, right half blue; 400 × 200.
  auto halves = [&](const std::string& name, std::vector<std::string> extra = {}) {
    test::writeRedBlueHalves(dir / name, extra);
    return dir / name;
  };
  for (const char* name : {"a.jpg", "a.png", "a.tiff", "a.webp", "a.heic"}) {
    SCOPED_TRACE(name);
    auto file = halves(name);
    auto im = decodeImage(file, 100);
    ASSERT_TRUE(im.has_value());
    EXPECT_EQ(im->width, 100);
    EXPECT_EQ(im->height, 50);
    EXPECT_GT(mean(*im, 0, 5, 5, 40, 45), 200);
    EXPECT_LT(mean(*im, 2, 5, 5, 40, 45), 60);
    EXPECT_GT(mean(*im, 2, 60, 5, 95, 45), 200);
    // Full size when no limit, never enlarged.
    auto full = decodeImage(file, 0);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->width, 400);
    for (int side : {4000, 10000001, std::numeric_limits<int>::max()}) {
      auto big = decodeImage(file, side);
      ASSERT_TRUE(big.has_value()) << side;
      EXPECT_EQ(big->width, 400) << side;
    }
  }

  // Stored sideways with orientation 6 (turn right to view): comes out
  // upright, red on top.
  auto rotated = halves("rot.jpg", {"-rotate", "-90"});
  mustRun({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", rotated.string()});
  auto up = decodeImage(rotated, 0);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->width, 400);
  EXPECT_EQ(up->height, 200);
  EXPECT_GT(mean(*up, 0, 10, 10, 190, 190), 200);

  // Alpha goes onto black; grey becomes three equal channels.
  mustRun({kConvert, "-size", "20x20", "xc:rgba(255,255,255,0)", (dir / "clear.png").string()});
  auto clear = decodeImage(dir / "clear.png", 0);
  ASSERT_TRUE(clear.has_value());
  EXPECT_LT(mean(*clear, 0, 0, 0, 20, 20), 1);
  mustRun({kConvert, "-size", "20x20", "xc:gray50", "-colorspace", "Gray", (dir / "grey.png").string()});
  auto grey = decodeImage(dir / "grey.png", 0);
  ASSERT_TRUE(grey.has_value());
  EXPECT_NEAR(mean(*grey, 0, 0, 0, 20, 20), mean(*grey, 2, 0, 0, 20, 20), 1);

  // From memory.
  auto bytes = readWholeFile(dir / "a.png");
  ASSERT_TRUE(bytes.has_value());
  auto mem = decodeImage(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), 0);
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->width, 400);
  EXPECT_EQ(imageSize(dir / "rot.jpg")->width, 200);
}

// A 80 × 40 picture of four coloured quarters: red, lime / blue, white.
fs::path quarters(const test::TempDir& dir) {
  auto file = dir / "quarters.png";
  mustRun({kConvert, "(", "-size", "40x20", "xc:red", "xc:lime", "+append", ")", "(", "-size", "40x20", "xc:blue",
           "xc:white", "+append", ")", "-append", file.string()});
  return file;
}

// The picture as a TIFF with YCbCr colour at half resolution, which libvips refuses.
fs::path subsampledTIFF(const fs::path& source, const fs::path& file) {
  test::runFFmpeg({"-i", source.string(), "-pix_fmt", "yuv420p", "-compression_algo", "deflate", file.string()});
  return file;
}

// The means of the three channels inside each quarter, away from the edges.
std::vector<double> quarterMeans(const Image& im) {
  std::vector<double> out;
  const int w = im.width / 2, h = im.height / 2;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx)
      for (int c = 0; c < 3; ++c)
        out.push_back(mean(im, c, qx * w + w / 4, qy * h + h / 4, qx * w + 3 * w / 4, qy * h + 3 * h / 4));
  return out;
}

// The bytes with the width and height in the first directory replaced.
std::string declaringSize(std::string tiff, uint32_t width, uint32_t height) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(uint8_t(tiff[at]) | uint8_t(tiff[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(tiff.substr(0, 2), "II");
  const size_t ifd = u32(4);
  for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    const uint32_t tag = u16(entry), type = u16(entry + 2);
    if (tag != 256 && tag != 257) continue;
    const uint32_t value = tag == 256 ? width : height;
    const int bytes = type == 3 ? 2 : 4;
    for (int b = 0; b < bytes; ++b) tiff[entry + 8 + b] = static_cast<char>(value >> (8 * b));
  }
  return tiff;
}

TEST(ImageDecoder, SubsampledTIFFIsReadUprightLikeAnyOtherPicture) {
  test::TempDir dir;
  const fs::path source = quarters(dir);
  // Each orientation tag, on the same picture stored as RGB (read by libvips)
  // and with subsampled colour (read by libtiff): the two agree.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::string n = std::to_string(orientation);
    const fs::path rgb = dir / ("rgb" + n + ".tiff");
    mustRun({kConvert, source.string(), "-compress", "zip", rgb.string()});
    const fs::path sub = subsampledTIFF(source, dir / ("sub" + n + ".tiff"));
    for (const fs::path& file : {rgb, sub})
      mustRun({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=" + n, file.string()});
    std::optional<Image> expected = decodeImage(rgb, 0), got = decodeImage(sub, 0);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, expected->width);
    EXPECT_EQ(got->height, expected->height);
    EXPECT_EQ(got->width, orientation >= 5 ? 40 : 80);
    const std::vector<double> want = quarterMeans(*expected), have = quarterMeans(*got);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(have[i], want[i], 40) << "quarter " << i / 3 << " channel " << i % 3;
  }

  // Shrunk to the side asked, from a file and from memory.
  const fs::path sub = subsampledTIFF(source, dir / "plain.tiff");
  std::optional<Image> small = decodeImage(sub, 20);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 20);
  EXPECT_EQ(small->height, 10);
  const std::string bytes = test::readFile(sub);
  auto span = [](const std::string& b) { return std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()); };
  std::optional<Image> fromMemory = decodeImage(span(bytes), 0);
  ASSERT_TRUE(fromMemory);
  EXPECT_EQ(fromMemory->width, 80);
  EXPECT_GT(mean(*fromMemory, 0, 5, 5, 35, 15), 200) << "red on the top left";

  // Declared too large: refused before anything is decoded. Cut short:
  // refused, and the library's complaints stay out of the log.
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{{"60000 x 60000", declaringSize(bytes, 60000, 60000)},
                                         {"22361 x 22361", declaringSize(bytes, 22361, 22361)},
                                         {"cut in half", bytes.substr(0, bytes.size() / 2)},
                                         {"the header only", bytes.substr(0, 8)}}) {
    SCOPED_TRACE(c.what);
    test::writeFile(dir / "bad.tiff", c.bytes);
    test::StderrCapture capture;
    EXPECT_FALSE(decodeImage(dir / "bad.tiff", 512));
    EXPECT_FALSE(decodeImage(span(c.bytes), 512));
    EXPECT_EQ(capture.finish(), "");
  }
}

TEST(ImageDecoder, RefusesWhatIsNotAPicture) {
  test::TempDir dir;
  test::writeFile(dir / "text.jpg", "not a picture at all");
  fs::create_directories(dir / "folder.jpg");
  EXPECT_FALSE(decodeImage(dir / "text.jpg", 100));
  EXPECT_FALSE(decodeImage(dir / "missing.jpg", 100));
  EXPECT_FALSE(decodeImage(dir / "folder.jpg", 100));
  EXPECT_FALSE(decodeImage(dir / "text.nef", 100));
  std::vector<uint8_t> junk(100, 7);
  EXPECT_FALSE(decodeImage(std::span<const uint8_t>(junk), 100));
  EXPECT_FALSE(decodeImage(std::span<const uint8_t>(), 100));
}

TEST(ImageDecoder, ARawFileWhosePreviewIsShorterThanItDeclaresIsNotReadPastItsEnd) {
  // Found by the fuzz target: an uncompressed preview that declares more
  // pixels than its bytes hold.
  const char* source = std::getenv("QUORVIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path found = fs::path(source) / "fuzz" / "corpus" / "image_decoder" / "raw-preview-shorter-than-declared";
  ASSERT_TRUE(fs::exists(found));
  test::TempDir dir;
  fs::copy_file(found, dir / "picture.dng");
  EXPECT_FALSE(decodeImage(dir / "picture.dng", 512));
}

// The most memory this process has held at once, in KiB.
long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes DNGs as the fuzz seeds are made, with a 16 × 16 JPEG and a 20 × 20
// bitmap preview, and damaged copies: each preview's offset or length moved past
// the end of the file.
void writeDNGs(const fs::path& folder) {
  const char* source = std::getenv("QUORVIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string script = R"(
import importlib.util, os, struct, sys
spec = importlib.util.spec_from_file_location("corpus", sys.argv[1])
corpus = importlib.util.module_from_spec(spec)
spec.loader.exec_module(corpus)
def patched(data, tag, value):
    data = bytearray(data)
    for i in range(struct.unpack_from("<H", data, 8)[0]):
        entry = 10 + 12 * i
        if struct.unpack_from("<H", data, entry)[0] == tag:
            struct.pack_into("<I", data, entry + 8, value)
    return bytes(data)
jpeg = open(sys.argv[3], "rb").read()
bitmap = bytes((i * 11) % 256 for i in range(20 * 20 * 3))
out = sys.argv[2]
files = {"jpeg.dng": corpus.dng_with_preview(jpeg), "bitmap.dng": corpus.dng_with_preview(bitmap, 20)}
for name in ("jpeg", "bitmap"):
    data = files[name + ".dng"]
    files[name + "-offset-outside.dng"] = patched(data, 273, len(data) + 64)
    files[name + "-length-outside.dng"] = patched(data, 279, len(data) * 4)
for name, data in files.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
)";
  const fs::path jpeg = folder / "preview.jpg";
  mustRun({kConvert, "-size", "16x16", "xc:red", jpeg.string()});
  mustRun({"/usr/bin/python3", "-c", script, (fs::path(source) / "scripts" / "make-fuzz-corpus.py").string(),
           folder.string(), jpeg.string()});
}

TEST(ImageDecoder, ATinyFileCostsWhatItHoldsWhateverItDeclares) {
  test::TempDir dir;
  const char* source = std::getenv("QUORVIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* compression : {"none", "zip"}) {
    const fs::path small = dir / (std::string("small-") + compression + ".tiff");
    mustRun({kConvert, "-size", "16x16", "xc:red", "-compress", compression, small.string()});
    test::writeFile(dir / (std::string("huge-") + compression + ".tiff"),
                    declaringSize(test::readFile(small), 20000, 20000));
  }
  writeDNGs(dir.path());
  fs::copy_file(fs::path(source) / "fuzz" / "corpus" / "image_decoder" / "raw-thumb-overflow.dng",
                dir / "overflow.dng");
  ASSERT_EQ(::chmod((dir / "overflow.dng").c_str(), 0644), 0);

  struct Case {
    const char* file;
    int width;  // 0: refused
  };
  for (const Case& c : std::vector<Case>{
           // A few hundred bytes that declare 20000 × 20000 pixels, stored
           // as they are and compressed.
           {"huge-none.tiff", 0},
           {"huge-zip.tiff", 0},
           {"small-none.tiff", 16},
           {"small-zip.tiff", 16},
           // Previews inside the file are read; one that cannot be there is
           // refused before the RAW library reads it.
           {"jpeg.dng", 16},
           {"bitmap.dng", 20},
           {"jpeg-offset-outside.dng", 0},
           {"jpeg-length-outside.dng", 0},
           {"bitmap-offset-outside.dng", 0},
           // Refused as a preview, the uncompressed one is still read as the
           // TIFF the file also is: libtiff reads only the bytes its pixels take.
           {"bitmap-length-outside.dng", 20},
           // Declares a preview larger than the bytes behind its offset.
           {"overflow.dng", 0},
       }) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir / c.file;
    const std::string bytes = test::readFile(file);
    // The peak resident memory only grows: what a decode takes beyond the
    // peak before it shows.
    const long before = peakKiB();
    std::optional<Image> fromFile = decodeImage(file, 512);
    std::optional<Image> fromMemory =
        decodeImage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 512);
    EXPECT_LT(peakKiB() - before, 256 * 1024) << "KiB taken beyond the peak before";
    EXPECT_EQ(fromFile ? fromFile->width : 0, c.width);
    // Camera RAW is read from files only.
    if (fs::path(c.file).extension() == ".tiff") {
      EXPECT_EQ(fromMemory ? fromMemory->width : 0, c.width);
    }
  }
}

TEST(ImageDecoder, DocumentsAndRareFormatsAreNotDecoded) {
  // Only the loaders meant for untrusted input are used: a vector drawing,
  // a PDF or a netpbm file is not a picture here, whatever its name.
  test::TempDir dir;
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="red"/></svg>)";
  test::writeFile(dir / "drawing.svg", svg);
  test::writeFile(dir / "drawing.jpg", svg);
  test::writeFile(dir / "grey.ppm", "P2\n2 2\n255\n0 64 128 255\n");
  test::writeFile(
      dir / "page.pdf",
      "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 40 20]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
  for (const char* name : {"drawing.svg", "drawing.jpg", "grey.ppm", "page.pdf"}) {
    EXPECT_FALSE(decodeImage(dir / name, 100)) << name;
    const std::string bytes = test::readFile(dir / name);
    EXPECT_FALSE(
        decodeImage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 100))
        << name;
  }
}

TEST(ImageDecoder, RefusesPicturesDeclaredTooLargeAndKeepsTheLibraryQuiet) {
  test::TempDir dir;
  struct Case {
    uint32_t width, height;
    bool refused;  // by the pixel limit, before decoding
  };
  for (const Case& c : std::vector<Case>{{60000, 60000, true}, {22361, 22361, true}, {600, 600, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string bytes = test::pngDeclaring(c.width, c.height);
    test::writeFile(dir / "damaged.png", bytes);
    test::StderrCapture capture;
    std::optional<Image> fromFile = decodeImage(dir / "damaged.png", 512);
    std::optional<Image> fromMemory =
        decodeImage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 512);
    // Without the handler the loader writes a warning for each missing row.
    EXPECT_EQ(capture.finish(), "");
    if (c.refused) {
      EXPECT_FALSE(fromFile);
      EXPECT_FALSE(fromMemory);
    }
    EXPECT_EQ(imageSize(dir / "damaged.png")->width, static_cast<int>(c.width)) << "its header stays readable";
  }
}

TEST(ImageDecoder, ScalesCropsAndWritesJpeg) {
  Image im(40, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) im.pixel(x, y)[0] = x < 20 ? 255 : 0;
  Image sq = resized(im, 16, 16);
  EXPECT_EQ(sq.width, 16);
  EXPECT_EQ(sq.height, 16);
  EXPECT_GT(sq.pixel(2, 8)[0], 240);
  EXPECT_LT(sq.pixel(13, 8)[0], 15);
  Image small = fitted(im, 20);
  EXPECT_EQ(small.width, 20);
  EXPECT_EQ(small.height, 5);
  EXPECT_EQ(fitted(im, 100).width, 40);
  Image part = cropped(im, 15, -5, 10, 100);
  EXPECT_EQ(part.width, 10);
  EXPECT_EQ(part.height, 10);
  EXPECT_EQ(part.pixel(4, 0)[0], 255);
  EXPECT_EQ(part.pixel(5, 0)[0], 0);

  auto jpeg = encodeJPEG(im, 75);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  auto back = decodeImage(std::span<const uint8_t>(jpeg), 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 40);
  EXPECT_GT(back->pixel(5, 5)[0], 230);
}

TEST(ImageDecoder, AScaleTheLibraryCannotMakeFailsInsteadOfGivingABlackPicture) {
  Image im(40, 10);
  for (auto& byte : im.rgb) byte = 200;
  {
    test::BlockedImageOperation blocked("VipsResize");
    EXPECT_THROW(resized(im, 16, 16), ImageScaleError);
    EXPECT_THROW(fitted(im, 20), ImageScaleError);
    // Nothing to scale: no library call, no failure.
    EXPECT_EQ(resized(im, 40, 10).rgb, im.rgb);
    EXPECT_EQ(fitted(im, 100).rgb, im.rgb);
  }
  Image sq = resized(im, 16, 16);
  EXPECT_NEAR(sq.pixel(8, 8)[0], 200, 1) << "the library works again afterwards";
}

TEST(Files, AtomicWritesReplaceWholeAndLeaveNothingBehind) {
  test::TempDir dir;
  writeFileAtomically(dir / "a.txt", std::string_view("one"));
  writeFileAtomically(dir / "a.txt", std::string_view("two"));
  EXPECT_EQ(*readWholeFile(dir / "a.txt"), "two");
  EXPECT_THROW(writeFileAtomically(dir / "missing/a.txt", std::string_view("x")), fs::filesystem_error);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(readWholeFile(dir / "none"));
}

}  // namespace
}  // namespace quorvin
