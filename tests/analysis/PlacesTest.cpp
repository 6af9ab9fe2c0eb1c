// The gazetteer's selection rules on a small fixture file, and real points
// against the shipped places.tsv.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "analysis/Places.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// Degrees of latitude per km along a meridian (the gazetteer's 6371 km radius).
constexpr double kDegreesPerKm = 180.0 / (6371.0 * M_PI);

std::string degrees(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10f", value);
  return text;
}

// A town line `km` north of (lat, lon).
std::string town(const std::string& name, double lat, double lon, double km, const std::string& cc,
                 const std::string& region, const std::string& pop) {
  return name + "\t" + degrees(lat + km * kDegreesPerKm) + "\t" + degrees(lon) + "\t" + cc + "\t" + region + "\t" +
         pop + "\n";
}

class PlacesFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    std::string f =
        "name\tlat\tlon\tcc\tregion\tpop\n"  // a header line is harmless
        "C\tID\tOld name\n"
        "C\tID\tIndonesia\n"  // a later line replaces the name
        "C\tSG\tSingapore\textra\tfields\tignored\n"
        "C\tTL\tTimor-Leste\n"
        "C\tXX\n"                 // too short: ignored, and no town
        "C\t0\t30\tID\tRegion\n"  // a country line, never a town
        "\n";
    // Population within +4 km of the nearest: the city 6 km away wins, the one 8 km away does not.
    f += town("Kecil", 0, 20, 3, "ID", "Jawa Barat", "1000");
    f += town("Kota", 0, 20, -6, "ID", "Jawa Barat", "500000");
    f += town("Kecil", 0, 40, 3, "ID", "Jawa Barat", "1000");
    f += town("Kota", 0, 40, -8, "ID", "Jawa Barat", "500000");
    // One town for the 25 km and 150 km rules.
    f += town("Jauh", 0, 60, 0, "ID", "Papua", "2000");
    // Region equal to the country, an empty region, a code without a country line.
    f += town("Jurong", 0, 100, 0, "SG", "Singapore", "3000");
    f += town("Dili", 10, 100, 0, "TL", "", "3000");
    f += town("Nowhere", 20, 100, 0, "ZZ", "Zed Region", "3000");
    // Equal distance and population: the candidate met first wins. West lies
    // in the cell before East's (dx -1 before dx 0), though listed after it.
    f += "East\t0.5\t120.0625\tID\tEast Region\t700\n";
    f += "West\t0.5\t119.9375\tID\tWest Region\t700\n";
    // In one cell, file order: the farther town listed first wins on equal population.
    f += "Far\t0.5\t160.464\tID\tFar Region\t900\n";
    f += "Near\t0.5\t160.509\tID\tNear Region\t900\n";
    // Beside the antimeridian.
    f += "Timur\t10\t-179.9\tID\tAntimeridian\t100\n";
    // Five fields give population 0; the sixth field parses with an optional sign, else 0.
    f += town("Lima", -10, 10, 1, "ID", "Lima Region", "");
    f.pop_back();
    f.pop_back();  // drop the tab before the empty population: five fields
    f += "\n";
    f += town("Enam", -10, 10, 4, "ID", "Enam Region", "1");
    f += town("Junk", -12, 10, 1, "ID", "R", "12abc");
    f += town("Signed", -12, 10, 3, "ID", "R", "+250");
    f += town("Negative", -12, 10, 2, "ID", "R", "-5");
    // Lines whose coordinates are not whole numbers, or not finite, are skipped.
    f += "Setengah\t-20.0abc\t10\tID\tR\t100\n";
    f += "Infinite\tinf\t10\tID\tR\t100\n";
    f += "Spaced\t -30\t10\tID\tR\t100\n";
    f += "Tiny\t-40\t10\tID\n";  // four fields
    // A carriage return before the line feed stays in the last field.
    f += "Riau Town\t-50\t10\tID\tRiau\r\n";
    file_ = *dir_ / "places.tsv";
    test::writeFile(file_, f);
  }
  static void TearDownTestSuite() { delete dir_; }

  static test::TempDir* dir_;
  static fs::path file_;
};
test::TempDir* PlacesFixture::dir_ = nullptr;
fs::path PlacesFixture::file_;

TEST_F(PlacesFixture, SelectionRules) {
  Places places(file_);
  struct Case {
    const char* what;
    double lat, lon;
    std::string expected;
  };
  const double km = kDegreesPerKm;
  std::vector<Case> cases = {
      {"a city within nearest + 4 km wins", 0, 20, "Kota, Jawa Barat, Indonesia"},
      {"a city beyond nearest + 4 km loses", 0, 40, "Kecil, Jawa Barat, Indonesia"},
      {"30 km: region and country only", 30 * km, 60, "Papua, Indonesia"},
      {"just within 25 km: the town first", 24.999 * km, 60, "Jauh, Papua, Indonesia"},
      {"just beyond 25 km", 25.001 * km, 60, "Papua, Indonesia"},
      {"just within 150 km", -149.99 * km, 60, "Papua, Indonesia"},
      {"just beyond 150 km", -150.01 * km, 60, ""},
      {"151 km", 151 * km, 60, ""},
      {"region equal to the country", 0, 100, "Jurong, Singapore"},
      {"empty region", 10, 100, "Dili, Timor-Leste"},
      {"no country line: the code", 20, 100, "Nowhere, Zed Region, ZZ"},
      {"equal distance and population: cell order", 0.5, 120, "West, West Region, Indonesia"},
      {"equal population: the first candidate, not the nearest", 0.5, 160.5, "Far, Far Region, Indonesia"},
      {"no wrap at 180 degrees", 10, 179.9, ""},
      {"the same town from its own side", 10, -179.95, "Timur, Antimeridian, Indonesia"},
      {"five fields: population 0", -10, 10, "Enam, Enam Region, Indonesia"},
      {"signed population parses, junk is 0", -12, 10, "Signed, R, Indonesia"},
      {"a country line is no town", 0, 30, ""},
      {"partial number skipped", -20, 10, ""},
      {"infinite latitude skipped", 0.001, 10, ""},
      {"leading space skipped", -30, 10, ""},
      {"four fields skipped", -40, 10, ""},
      {"carriage return kept", -50, 10, "Riau Town, Riau\r, Indonesia"},
      {"not a number", std::nan(""), 10, ""},
      {"infinite", 0, std::numeric_limits<double>::infinity(), ""},
      {"too large for the cells", 1e300, 1e300, ""},
      {"open sea", -60, 170, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(places.name(c.lat, c.lon), c.expected) << c.what;
}

TEST_F(PlacesFixture, ConcurrentFirstLookupsSeeTheWholeTable) {
  Places places(file_);
  std::vector<std::string> answers(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) threads.emplace_back([&, i] { answers[i] = places.name(0, 20); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "Kota, Jawa Barat, Indonesia");
}

TEST(Places, MissingOrUnreadableFileGivesEmptyAnswersAndIsNotReadAgain) {
  test::TempDir dir;
  const std::string line = "Bogor\t-6.6\t106.8\tID\tWest Java\t1000\n";
  Places missing(dir / "places.tsv");
  EXPECT_EQ(missing.name(-6.6, 106.8), "");
  test::writeFile(dir / "places.tsv", line);
  EXPECT_EQ(missing.name(-6.6, 106.8), "");  // loaded once, never retried
  EXPECT_EQ(Places(dir / "places.tsv").name(-6.6, 106.8), "Bogor, West Java, ID");

  // Not UTF-8: an empty table.
  test::writeFile(dir / "latin1.tsv", "Bogor\xe9\t-6.6\t106.8\tID\tWest Java\t1000\n");
  EXPECT_EQ(Places(dir / "latin1.tsv").name(-6.6, 106.8), "");
  // A folder where the file should be.
  fs::create_directories(dir / "folder.tsv");
  EXPECT_EQ(Places(dir / "folder.tsv").name(-6.6, 106.8), "");
}

// The shipped table, found beside the executable (the build folder above the tests).
TEST(PlacesShipped, NamesRealPositions) {
  struct Case {
    const char* what;
    double lat, lon;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"central Jakarta (Monas)", -6.1754, 106.8272, "Jakarta, Indonesia"},
      {"Yogyakarta (Kraton)", -7.8053, 110.3642, "Yogyakarta, Indonesia"},
      {"Bandung", -6.9147, 107.6098, "Bandung, West Java, Indonesia"},
      {"Surabaya", -7.2575, 112.7521, "Surabaya, East Java, Indonesia"},
      {"Denpasar", -8.6500, 115.2167, "Denpasar, Bali, Indonesia"},
      {"Paris", 48.8566, 2.3522, "Paris, Île-de-France, France"},
      {"the Indian Ocean", -30, 80, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Places::shared().name(c.lat, c.lon), c.expected) << c.what;
}

}  // namespace
}  // namespace quorvin
