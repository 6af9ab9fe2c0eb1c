/*
 * Checks how a media file's device name, source kind and position are derived, first on plain
 * strings and then on real files. The string tests reach the joining, classifying and ISO 6709
 * steps through an access struct. The file tests write tagged pictures and videos into a temporary
 * folder and read them back through DeviceInfo::of and DeviceInfo::coordinate, whose flag is false
 * for pictures and true for videos. Expected results live in tables, so a new rule usually means a
 * new row.
 */
#include <gtest/gtest.h>

#include "analysis/DeviceInfo.h"
#include "support/TestSupport.h"

namespace quorvin {

// Forwards to single steps of DeviceInfo so that they can be tested without files. It stands
// outside the unnamed namespace, where it would be a type local to this file that no header could
// name.
struct DeviceInfoTestAccess {
  static std::string join(std::string_view make, std::string_view model) { return DeviceInfo::join(make, model); }
  static DeviceInfo::Source classify(std::string_view device, const std::filesystem::path& file) {
    return DeviceInfo::classify(device, file);
  }
  static std::optional<DeviceInfo::Position> iso6709(std::string_view text) { return DeviceInfo::iso6709(text); }
};

namespace {

namespace fs = std::filesystem;
using Source = DeviceInfo::Source;
using Access = DeviceInfoTestAccess;

TEST(DeviceInfo, JoinsMakeAndModel) {
  struct Case {
    const char *make, *model, *device;
  };
  // The make is dropped only when the model already starts with all of it. "NIKON CORPORATION" is
  // not a prefix of "NIKON D750", so both are kept and NIKON appears twice.
  for (const Case& c : std::vector<Case>{
           {"Canon", "Canon EOS 80D", "Canon EOS 80D"},
           {"Apple", "iPhone 12", "Apple iPhone 12"},
           {"NIKON CORPORATION", "NIKON D750", "NIKON CORPORATION NIKON D750"},
           {"", "GoPro Max", "GoPro Max"},
           {" SONY ", "", "SONY"},
           {"samsung", "SAMSUNG SM-G991B", "SAMSUNG SM-G991B"},  // the make's case does not matter
           {"\u00a0Leica\t", " M11 ", "Leica M11"},              // Unicode spaces and tabs are trimmed
           {"", "", ""},
       }) {
    SCOPED_TRACE(std::string(c.make) + "|" + c.model);
    EXPECT_EQ(Access::join(c.make, c.model), c.device);
  }
}

TEST(DeviceInfo, ClassifiesByDeviceThenFileName) {
  struct Case {
    const char *device, *name;
    Source source;
  };
  // Small differences between rows mark the limits of the name patterns: c0001 is a camera name
  // but c001 is not, while a001 is; a date and time may be joined by a space or an underscore but
  // not by T. With a device that gives no hint, such as the MacBook, a camera name is ignored
  // while a screen recording name still counts.
  for (const Case& c : std::vector<Case>{
           {"Apple iPhone 12", "IMG_0001.JPG", Source::phone},
           {"Sony Xperia 1", "x.jpg", Source::camera},  // no phone hint; "sony" is a camera hint
           {"samsung SM-G991B", "x.jpg", Source::phone},
           {"RED KOMODO", "x.mov", Source::camera},
           {"Apple iPad Pro", "x.jpg", Source::phone},
           {"Android 14", "x.mp4", Source::phone},
           {"Canon EOS 80D", "Screenshot 1.png", Source::camera},  // the device decides first
           {"", "DSC01234.JPG", Source::camera},
           {"", "img_1234.heic", Source::camera},
           {"", "PXL_20240101_101010.jpg", Source::camera},
           {"", "c0001.mp4", Source::camera},
           {"", "a001.mp4", Source::camera},
           {"", "GOPR0001.MP4", Source::camera},
           {"", "holiday.jpg", Source::unknown},
           {"", "my_dsc01234.jpg", Source::unknown},  // the patterns hold at the start only
           {"", "c001.mp4", Source::unknown},
           {"", "Screenshot 2024-01-01 at 10.00.00.png", Source::screen},
           {"", "2024-01-31 10.22.33.png", Source::screen},
           {"", "2024-01-31_10-22-33.mp4", Source::screen},
           {"", "2024-01-31T10-22-33.mp4", Source::unknown},
           {"", "Tangkapan Layar 2024-01-01.png", Source::screen},
           {"", "CleanShot 2024.png", Source::screen},
           {"Apple MacBook Pro", "DSC0001.jpg", Source::unknown},  // no name pattern with a device
           {"Apple MacBook Pro", "Screen Recording 2024-01-01.mov", Source::screen},
       }) {
    SCOPED_TRACE(std::string(c.device) + "|" + c.name);
    // The folder in front matters: the patterns hold at the start only, so they can match here
    // only if classify looks at the file name and not at the whole path.
    EXPECT_EQ(Access::classify(c.device, fs::path("/media/disk") / c.name), c.source);
  }
}

TEST(DeviceInfo, SourceTextsRoundTrip) {
  // Unknown is a regular member of the round trip: its text converts back to Source::unknown and
  // not to a missing value.
  for (Source s : {Source::phone, Source::camera, Source::screen, Source::unknown}) {
    EXPECT_EQ(DeviceInfo::source(DeviceInfo::rawValue(s)), s);
  }
  EXPECT_EQ(DeviceInfo::rawValue(Source::unknown), "");
  EXPECT_EQ(DeviceInfo::rawValue(Source::phone), "phone");
  // Text that names no source gives no value at all, which differs from Source::unknown. The
  // second check shows that case matters.
  EXPECT_FALSE(DeviceInfo::source("?"));
  EXPECT_FALSE(DeviceInfo::source("Phone"));
}

TEST(DeviceInfo, ParsesISO6709DecimalDegrees) {
  using P = DeviceInfo::Position;
  struct Case {
    const char* text;
    std::optional<P> position;
  };
  // The second sign splits the two numbers, so "+06-106/" gives 6 and -106. The limits are
  // inclusive: 90 and -180 pass, 91 and 181 do not. A third number, the altitude, is accepted and
  // ignored. Zero for both counts as no position, and a decimal point needs digits after it.
  for (const Case& c : std::vector<Case>{
           {"+48.8584+002.2945/", P{48.8584, 2.2945}},
           {"-33.8688+151.2093+025.000/", P{-33.8688, 151.2093}},
           {"+06-106/", P{6, -106}},
           {"+90.0000-180.0000/", P{90, -180}},
           {"+4043.15-07400.12/", std::nullopt},  // degrees and minutes
           {"+00.0000+000.0000/", std::nullopt},
           {"+91.0000+000.0000/", std::nullopt},
           {"+45.0000+181.0000/", std::nullopt},
           {"48.8584+002.2945/", std::nullopt},  // the sign is required
           {" +48.8584+002.2945/", std::nullopt},
           {"+48.+002.2945/", std::nullopt},
           {"2024-01-01T10:00:00Z", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    auto got = Access::iso6709(c.text);
    // A mismatch ends the test here, so the expected position is dereferenced below only when it
    // holds a value.
    ASSERT_EQ(got.has_value(), c.position.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->lat, c.position->lat);
      EXPECT_DOUBLE_EQ(got->lon, c.position->lon);
    }
  }
}

// The tags are exiftool assignments such as "-Make=Apple"; an empty list gives a picture for which
// the name has to decide.
fs::path picture(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& tags) {
  auto file = dir / name;
  test::writeTaggedPicture(file, tags);
  return file;
}

TEST(DeviceInfo, ReadsPhotoDeviceFromEveryPictureFormat) {
  test::TempDir dir;
  for (const char* extension : {"jpg", "png", "tif", "webp", "heic"}) {
    SCOPED_TRACE(extension);
    // The name "holiday" matches no pattern, so the camera result can come only from the tags read
    // from each format.
    auto file = picture(dir, std::string("holiday.") + extension, {"-EXIF:Make=Canon", "-EXIF:Model=Canon EOS 80D"});
    auto got = DeviceInfo::of(file, false);
    EXPECT_EQ(got.device, "Canon EOS 80D");
    EXPECT_EQ(got.source, Source::camera);
  }
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::string device;
    Source source;
  };
  // The first two names match no pattern, so their source comes from the tags. The last two have
  // no tags and leave the decision to the name.
  for (const Case& c : std::vector<Case>{
           {"a.jpg", {"-Make=Apple", "-Model=iPhone 12"}, "Apple iPhone 12", Source::phone},
           {"b.jpg", {"-Make=  SONY  "}, "SONY", Source::camera},
           {"DSC0001.jpg", {}, "", Source::camera},
           {"plain.jpg", {}, "", Source::unknown},
       }) {
    SCOPED_TRACE(c.name);
    auto got = DeviceInfo::of(picture(dir, c.name, c.tags), false);
    EXPECT_EQ(got.device, c.device);
    EXPECT_EQ(got.source, c.source);
  }
  // Not a picture at all: the name alone decides.
  test::writeFile(dir / "IMG_0002.jpg", "text");
  EXPECT_EQ(DeviceInfo::of(dir / "IMG_0002.jpg", false).device, "");
  EXPECT_EQ(DeviceInfo::of(dir / "IMG_0002.jpg", false).source, Source::camera);
  // A path with no file behind it must give unknown and not an exception.
  EXPECT_EQ(DeviceInfo::of(dir / "missing.png", false).source, Source::unknown);
}

TEST(DeviceInfo, ReadsPhotoPositionWithItsReferences) {
  test::TempDir dir;
  using P = DeviceInfo::Position;
  struct Case {
    std::vector<std::string> tags;
    std::optional<P> position;
  };
  // The counter gives each row its own file, so no row can see tags written by an earlier one.
  int n = 0;
  // South and west turn the stored value negative: 6.2 with s becomes -6.2. The # makes exiftool
  // write the raw value, which lets the lower-case s and the meaningless X reach the file; X
  // leaves the sign alone. Degrees, minutes and seconds add up, so 10 30 36 is 10 + 30/60 +
  // 36/3600 = 10.51, and 89 120 0 is 89 + 2 = 91, beyond the limit. A latitude without a longitude
  // gives no position.
  for (const Case& c : std::vector<Case>{
           {{"-GPSLatitude=6.2", "-GPSLatitudeRef#=s", "-GPSLongitude=106.8", "-GPSLongitudeRef=E"}, P{-6.2, 106.8}},
           {{"-GPSLatitude=48.5", "-GPSLatitudeRef=N", "-GPSLongitude=2.25", "-GPSLongitudeRef=W"}, P{48.5, -2.25}},
           {{"-GPSLatitude=10 30 36", "-GPSLongitude=20"}, P{10.51, 20}},  // no references: as stored
           {{"-GPSLatitude=45", "-GPSLatitudeRef#=X", "-GPSLongitude=180", "-GPSLongitudeRef=E"}, P{45, 180}},
           {{"-GPSLatitude=0", "-GPSLongitude=0"}, std::nullopt},
           {{"-GPSLatitude=89 120 0", "-GPSLongitude=10"}, std::nullopt},  // 91 degrees
           {{"-GPSLatitude=10"}, std::nullopt},
           {{"-GPSVersionID=2.3.0.0"}, std::nullopt},
           {{}, std::nullopt},
       }) {
    auto file = picture(dir, "gps" + std::to_string(n++) + ".jpg", c.tags);
    SCOPED_TRACE(file.filename().string());
    auto got = DeviceInfo::coordinate(file, false);
    ASSERT_EQ(got.has_value(), c.position.has_value());
    if (got) {
      // EXIF keeps the parts of an angle as fractions, so the computed degrees may differ from the
      // literal by rounding.
      EXPECT_NEAR(got->lat, c.position->lat, 1e-9);
      EXPECT_NEAR(got->lon, c.position->lon, 1e-9);
    }
  }
  // The longitude has no reference here, and the position must still be found with the latitude's
  // sign applied.
  auto tiff = picture(dir, "gps.tif", {"-GPSLatitude=6.2", "-GPSLatitudeRef=S", "-GPSLongitude=106.8"});
  ASSERT_TRUE(DeviceInfo::coordinate(tiff, false));
  EXPECT_NEAR(DeviceInfo::coordinate(tiff, false)->lat, -6.2, 1e-9);
}

fs::path taggedVideo(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& metadata) {
  auto file = dir / name;
  // One second at 5 frames per second keeps the clip tiny. Without use_metadata_tags the muxer
  // would drop keys it does not know, such as com.android.model.
  std::vector<std::string> args = {"-f",   "lavfi",   "-i",        "testsrc=s=32x32:r=5:d=1",
                                   "-c:v", "libx264", "-movflags", "use_metadata_tags"};
  for (const auto& m : metadata) {
    args.push_back("-metadata");
    args.push_back(m);
  }
  // The output path goes last because ffmpeg applies options to the output file that follows them.
  args.push_back(file.string());
  test::runFFmpeg(args);
  return file;
}

TEST(DeviceInfo, ReadsVideoDeviceAndPositionFromItsTags) {
  test::TempDir dir;
  using P = DeviceInfo::Position;
  struct Case {
    std::string name;
    std::vector<std::string> metadata;
    std::string device;
    Source source;
    std::optional<P> position;
  };
  // The software tag serves as the device only when there is no make or model: clip01.mp4 stays
  // "Foo" and unknown, although "Android 14" alone gives phone. In d.mp4 the location is in
  // degrees and minutes and is refused, so the search goes on to the comment tag. A make of spaces
  // counts as no device, which lets the name MVI_0001 decide.
  for (const Case& c : std::vector<Case>{
           {"a.mp4",
            {"make=Apple", "model=iPhone 12", "location=+48.8584+002.2945/"},
            "Apple iPhone 12",
            Source::phone,
            P{48.8584, 2.2945}},
           {"b.mp4",
            {"com.android.manufacturer=Google", "com.android.model=Pixel 8"},
            "Google Pixel 8",
            Source::phone,
            std::nullopt},
           {"c.mp4", {"software=Android 14"}, "Android 14", Source::phone, std::nullopt},
           {"clip01.mp4", {"make=Foo", "software=Android 14"}, "Foo", Source::unknown, std::nullopt},
           {"d.mp4",
            {"location=+4043.15-07400.12/", "comment=-33.8688+151.2093+025.000/"},
            "",
            Source::unknown,
            P{-33.8688, 151.2093}},
           {"e.mp4", {"location=+00.0000+000.0000/"}, "", Source::unknown, std::nullopt},
           {"2024-01-31_10-22-33.mp4", {}, "", Source::screen, std::nullopt},
           {"MVI_0001.mp4", {"make=  "}, "", Source::camera, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto file = taggedVideo(dir, c.name, c.metadata);
    auto got = DeviceInfo::of(file, true);
    EXPECT_EQ(got.device, c.device);
    EXPECT_EQ(got.source, c.source);
    auto position = DeviceInfo::coordinate(file, true);
    ASSERT_EQ(position.has_value(), c.position.has_value());
    if (position) {
      // Exact equality works here, unlike for pictures, because the position is parsed from the
      // same decimal digits as the literal.
      EXPECT_EQ(*position, *c.position);
    }
  }
  // No tags can be read from plain text, yet that must not throw: the device stays empty, the name
  // still decides the source, and there is no position.
  test::writeFile(dir / "GOPR0001.MP4", "not a video");
  EXPECT_EQ(DeviceInfo::of(dir / "GOPR0001.MP4", true).device, "");
  EXPECT_EQ(DeviceInfo::of(dir / "GOPR0001.MP4", true).source, Source::camera);
  EXPECT_FALSE(DeviceInfo::coordinate(dir / "GOPR0001.MP4", true));
}

}  // namespace
}  // namespace quorvin
