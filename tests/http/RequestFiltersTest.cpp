#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "http/RequestFilters.h"
#include "support/CatalogAuthorizer.h"
#include "support/SearchFixture.h"

namespace quorvin {
namespace {

// The lookups a route makes: a catalog read that fails gives absent, as a
// lookup that finds nothing does, and the route answers without it.
class RequestFilters : public test::SearchFixture {};

TEST_F(RequestFilters, ACatalogReadThatFailsGivesAbsent) {
  const int64_t id = add({.path = "/a.jpg"});
  ASSERT_TRUE(item(engine(), id));
  EXPECT_EQ(item(engine(), id)->relativePath, "/a.jpg");
  EXPECT_FALSE(item(engine(), id + 1)) << "no such item";
  ASSERT_TRUE(noBackupParameter(engine(), std::string("all")));
  EXPECT_FALSE(noBackupParameter(engine(), std::nullopt));
  {
    test::CatalogAuthorizer refusal(catalog(), test::CatalogAuthorizer::refusing(SQLITE_READ, "items"));
    EXPECT_FALSE(item(engine(), id));
  }
  EXPECT_TRUE(item(engine(), id)) << "read again once the catalog answers";
}

}  // namespace
}  // namespace quorvin
