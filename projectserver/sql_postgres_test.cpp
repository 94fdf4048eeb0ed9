// The PostgreSQL connection against a private cluster: a connection lost in
// the middle of a transaction must not let a later COMMIT report success.
#include <gtest/gtest.h>

#include "projectserver/sql.h"
#include "projectserver/test_databases.h"

namespace {

TEST(PostgresConnection, ATransactionLostWithItsConnectionIsNeverReportedCommitted) {
  auto& cluster = test_databases::SharedCluster();
  if (!cluster.skipReason().empty()) GTEST_SKIP() << cluster.skipReason();
  ASSERT_EQ(cluster.failure(), "");
  std::string error;
  const std::string db = cluster.NewDatabase(&error);
  ASSERT_EQ(error, "");
  std::unique_ptr<SqlConnection> writer = OpenDatabase(db, &error);
  ASSERT_TRUE(writer) << error;
  std::unique_ptr<SqlConnection> observer = OpenDatabase(db, &error);
  ASSERT_TRUE(observer) << error;

  ASSERT_EQ(writer->RunScript("CREATE TABLE kept (x BIGINT)"), "");
  std::vector<SqlRow> rows;
  ASSERT_EQ(writer->Run("SELECT pg_backend_pid()", {}, &rows), "");
  ASSERT_EQ(rows.size(), 1u);
  const int64_t writerPid = rows[0][0].integer;

  ASSERT_EQ(writer->Run("BEGIN", {}, nullptr), "");
  ASSERT_EQ(writer->Run("INSERT INTO kept VALUES (1)", {}, nullptr), "");
  // The server ends the writer's session, as a database restart does.
  ASSERT_EQ(
      observer->Run("SELECT pg_terminate_backend($1)", {SqlInt(writerPid)}, nullptr), "");
  EXPECT_NE(writer->Run("INSERT INTO kept VALUES (2)", {}, nullptr), "");
  EXPECT_NE(writer->Run("COMMIT", {}, nullptr), "")
      << "the insert before the loss is gone";

  ASSERT_EQ(observer->Run("SELECT COUNT(*) FROM kept", {}, &rows), "");
  EXPECT_EQ(rows[0][0].integer, 0);

  // Once the caller has ended the lost transaction, the connection serves again.
  writer->Run("ROLLBACK", {}, nullptr);
  ASSERT_EQ(writer->Run("BEGIN", {}, nullptr), "");
  ASSERT_EQ(writer->Run("INSERT INTO kept VALUES (3)", {}, nullptr), "");
  ASSERT_EQ(writer->Run("COMMIT", {}, nullptr), "");
  ASSERT_EQ(observer->Run("SELECT COUNT(*) FROM kept", {}, &rows), "");
  EXPECT_EQ(rows[0][0].integer, 1);
}

}  // namespace
