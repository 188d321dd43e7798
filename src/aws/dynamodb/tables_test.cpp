/*
 * Exercises the table operations against a PostgreSQL database through the KVTest fixture,
 * checking both the answers and the SQL that was sent. Statements() hands over the statements run
 * since its previous call, so a test calls it to discard earlier ones or to count what a step
 * caused. Refusals are checked by error code and message, and often by a second look that nothing
 * was left behind. The cache test moves a clock of its own instead of waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "aws/dynamodb/kv_fixture.h"
#include "config/config.h"

namespace tarqo::aws::dynamodb {
namespace {

using testing::Code;
using testing::KVTest;
using testing::N;
using testing::S;

// Compares whole statements, so spacing and letter case in the expected SQL count.
bool Has(const std::vector<std::string>& statements, const std::string& text) {
  return std::find(statements.begin(), statements.end(), text) != statements.end();
}

// Chosen to reach several conversions at once: definitions out of order, a hyphen and capitals
// that SQL names fold, and a local index that has to come back as a global one.
sdk::CreateTableInput OrderItems() {
  sdk::CreateTableInput in;
  in.TableName = "order-items";
  in.KeySchema = {{"id", "HASH"}, {"seq", "RANGE"}};
  in.AttributeDefinitions = {{"seq", "N"}, {"id", "S"}, {"owner", "S"}, {"total", "N"}};
  sdk::LocalSecondaryIndex byOwner;
  byOwner.IndexName = "By-Owner";
  byOwner.KeySchema = {{"owner", "HASH"}, {"total", "RANGE"}};
  byOwner.Projection = sdk::Projection{{}, "ALL"};
  in.LocalSecondaryIndexes.push_back(byOwner);
  return in;
}

TEST_F(KVTest, CreateTableStatementsAndAnswer) {
  auto r = kv_->CreateTable(OrderItems());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto statements = Statements();
  EXPECT_TRUE(Has(statements, "INSERT INTO SCHEMA(NAME, DESCRIPTION) VALUES($1, $2) ON CONFLICT (NAME) DO NOTHING"));
  // Text keys and their indexes compare by bytes.
  EXPECT_TRUE(Has(statements,
                  "CREATE TABLE T_order_items(P_id VARCHAR(2048) COLLATE \"C\", S_seq BIGINT, ATTRIBUTES JSONB)"));
  // Unique over both key columns, so the database itself refuses a second item with the same id
  // and seq.
  EXPECT_TRUE(Has(statements, "CREATE UNIQUE INDEX PI_T_order_items ON T_order_items(P_id COLLATE \"C\", S_seq)"));
  EXPECT_TRUE(Has(statements,
                  "CREATE INDEX GSI_T_order_items_by_owner ON T_order_items("
                  "((((ATTRIBUTES ->> 'owner')::jsonb ->> 'S')::text) COLLATE \"C\"), "
                  "(((ATTRIBUTES ->> 'total')::jsonb ->> 'N')::bigint))"));

  // The local index became a global one; definitions and indexes are sorted.
  const auto& d = *r->TableDescription;
  EXPECT_EQ(d.TableName, "order-items");
  // Sent as seq, id, owner, total and returned as id, owner, seq, total, so positions 0 and 3 show
  // the sorting.
  ASSERT_EQ(d.AttributeDefinitions.size(), 4u);
  EXPECT_EQ(d.AttributeDefinitions[0].AttributeName, "id");
  EXPECT_EQ(d.AttributeDefinitions[3].AttributeName, "total");
  ASSERT_EQ(d.GlobalSecondaryIndexes.size(), 1u);
  EXPECT_EQ(d.GlobalSecondaryIndexes[0].IndexName, "By-Owner");
  EXPECT_EQ(d.GlobalSecondaryIndexes[0].Projection->ProjectionType, "ALL");
  EXPECT_TRUE(d.LocalSecondaryIndexes.empty());
  // The request names no billing mode, which CreateTable stores as PROVISIONED.
  EXPECT_EQ(d.BillingModeSummary->BillingMode, "PROVISIONED");

  auto described = kv_->DescribeTable({"order-items"});
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_EQ(described->Table->KeySchema[0].AttributeName, "id");
  EXPECT_EQ(described->Table->GlobalSecondaryIndexes.size(), 1u);

  // A second creation changes nothing.
  auto again = kv_->CreateTable(OrderItems());
  // The identical name is caught by the insert that affects no row, hence the empty message; the
  // longer message is for names that differ and meet in SQL.
  EXPECT_EQ(Code(again.error()), "ResourceInUseException");
  EXPECT_EQ(awssdk::AsError(again.error())->message, "");
}

TEST_F(KVTest, KeyColumnTypesAndRefusedKeys) {
  sdk::CreateTableInput in;
  in.TableName = "blobs";
  // A number as partition key and text as sort key, the reverse of OrderItems, which shows that
  // the text length follows the role of the key: 1024 here against 2048 there.
  in.KeySchema = {{"n", "HASH"}, {"s", "RANGE"}};
  in.AttributeDefinitions = {{"n", "N"}, {"s", "S"}};
  ASSERT_TRUE(kv_->CreateTable(in).ok());
  EXPECT_TRUE(
      Has(Statements(), "CREATE TABLE T_blobs(P_n BIGINT, S_s VARCHAR(1024) COLLATE \"C\", ATTRIBUTES JSONB)"));

  in.TableName = "bytes";
  // Without a RANGE element the table gets no S_ column.
  in.KeySchema = {{"b", "HASH"}};
  in.AttributeDefinitions = {{"b", "B"}};
  ASSERT_TRUE(kv_->CreateTable(in).ok());
  EXPECT_TRUE(Has(Statements(), "CREATE TABLE T_bytes(P_b BYTEA, ATTRIBUTES JSONB)"));

  // The codes tell which check refused the request: InvalidParameter comes from the request's own
  // Validate, ValidationException from the name checks, and InternalError from the key type, the
  // attribute type or the database.
  struct Case {
    std::string table, key, keyType, attrType, code;
  } cases[] = {
      {"odd", "k", "PRIMARY", "S", "InternalError"},
      {"odd", "k", "HASH", "BOOL", "InternalError"},
      {"missing-def", "k", "HASH", "", "InternalError"},  // the database refuses the column
      {"ab", "k", "HASH", "S", "InvalidParameter"},
      {"bad.name", "k", "HASH", "S", "ValidationException"},
      {std::string(59, 't'), "k", "HASH", "S", "ValidationException"},  // PI_T_ + 59 > 63 bytes
      {"quoted", "k'x", "HASH", "S", "ValidationException"},
      {"digits", "1k", "HASH", "S", "ValidationException"},
  };
  for (const auto& c : cases) {
    sdk::CreateTableInput bad;
    bad.TableName = c.table;
    bad.KeySchema = {{c.key, c.keyType}};
    // An empty attrType defines an attribute called other instead of the key, so that the key has
    // no definition and its column no type.
    bad.AttributeDefinitions = {{c.attrType.empty() ? "other" : c.key, c.attrType.empty() ? "S" : c.attrType}};
    EXPECT_EQ(Code(kv_->CreateTable(bad).error()), c.code) << c.table << " " << c.key;
  }
  // Nothing of the refused tables remains.
  sdk::ListTablesOutput listed;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the listing
  // succeeded.
  ASSERT_FALSE(kv_->ListTablesPages({}, [&](const sdk::ListTablesOutput& page, bool) {
    listed = page;
    return true;
  }));
  EXPECT_EQ(listed.TableNames, (std::vector<std::string>{"blobs", "bytes"}));
  // The longest name that fits: PI_T_ takes 5 bytes and 5 + 58 = 63, PostgreSQL's limit for a
  // name.
  std::string longest(58, 'l');
  in.TableName = longest;
  EXPECT_TRUE(kv_->CreateTable(in).ok());
}

// Names that meet in SQL are refused as a table in use, naming the table
// that holds the SQL name, and nothing is left behind.
TEST_F(KVTest, NamesThatMeetInSQLRollBack) {
  // Orders and or-ders can exist side by side because folding turns the hyphen into an underscore
  // and does not remove it: T_orders and T_or_ders.
  MakeTable("Orders", "id", "S");
  MakeTable("or-ders", "id", "S");
  struct Case {
    const char* name;
    const char* holder;
  } cases[] = {{"orders", "Orders"}, {"ORDERS", "Orders"}, {"or_ders", "or-ders"}, {"OR-DERS", "or-ders"}};
  // None of these names equals its holder exactly, so the refusal comes from the query for names
  // that meet and not from the insert.
  for (const auto& c : cases) {
    sdk::CreateTableInput in;
    in.TableName = c.name;
    in.KeySchema = {{"id", "HASH"}};
    in.AttributeDefinitions = {{"id", "S"}};
    Error err = kv_->CreateTable(in).error();
    EXPECT_EQ(Code(err), "ResourceInUseException") << c.name;
    EXPECT_EQ(awssdk::AsError(err)->message,
              Sprintf("Table %s cannot be created: its name meets that of table %s, which differs only in letter "
                      "case or in '-' against '_'",
                      c.name, c.holder));
    // PostgreSQL's own text for a name in use speaks of a relation, so its absence shows that no
    // database message leaks into the answer.
    EXPECT_EQ(err.Message().find("relation"), std::string::npos) << err.Message();
    EXPECT_EQ(Code(kv_->DescribeTable({c.name}).error()), "ResourceNotFoundException") << c.name;
  }
  EXPECT_TRUE(kv_->DescribeTable({"Orders"}).ok());

  // Index names of two tables can meet in SQL too (table abx with index
  // c_d_e and table abx_c with index d_e both give GSI_T_abx_c_d_e).
  auto withIndex = [](const std::string& table, const std::string& index) {
    sdk::CreateTableInput in;
    in.TableName = table;
    in.KeySchema = {{"id", "HASH"}};
    in.AttributeDefinitions = {{"id", "S"}, {"o", "S"}};
    in.GlobalSecondaryIndexes.push_back({index, {{"o", "HASH"}}, sdk::Projection{}, {}});
    return in;
  };
  ASSERT_TRUE(kv_->CreateTable(withIndex("abx", "c_d_e")).ok());
  // The table names abx and abx_c do not meet, so the row, the table and its unique index are made
  // before CREATE INDEX fails. The lookup below shows that the rollback took them back.
  Error err = kv_->CreateTable(withIndex("abx_c", "d_e")).error();
  EXPECT_EQ(Code(err), "ResourceInUseException");
  EXPECT_EQ(awssdk::AsError(err)->message,
            "Index d_e of table abx_c cannot be created: its SQL name GSI_T_abx_c_d_e is taken by an index of another "
            "table");
  EXPECT_EQ(Code(kv_->DescribeTable({"abx_c"}).error()), "ResourceNotFoundException");
}

TEST_F(KVTest, ListTablesPagesOnePage) {
  int calls = 0;
  // Returns a callback that counts its calls and overwrites names, so one counter serves both
  // listings.
  auto collect = [&](std::vector<std::string>* names) {
    return [&calls, names](const sdk::ListTablesOutput& page, bool last) {
      calls++;
      EXPECT_TRUE(last);
      *names = page.TableNames;
      return true;
    };
  };
  // Starts with an entry so that an empty result proves the callback ran even without tables.
  std::vector<std::string> names{"x"};
  ASSERT_FALSE(kv_->ListTablesPages({}, collect(&names)));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(names.empty());
  MakeTable("zeta", "id", "S");
  MakeTable("Alpha", "id", "S");
  MakeTable("beta", "id", "S");
  ASSERT_FALSE(kv_->ListTablesPages({}, collect(&names)));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

TEST_F(KVTest, UpdateTableDropsBeforeCreatingAndPrunesDefinitions) {
  ASSERT_TRUE(kv_->CreateTable(OrderItems()).ok());
  // Discards the statements of the creation, so that the searches below see those of the update
  // alone.
  Statements();
  sdk::UpdateTableInput in;
  in.TableName = "order-items";
  // The attribute state is defined in this very request, which works because definitions are
  // merged before indexes are created.
  in.AttributeDefinitions = {{"state", "S"}};
  sdk::GlobalSecondaryIndexUpdate create, drop;
  create.Create = sdk::CreateGlobalSecondaryIndexAction{"ByState", {{"state", "HASH"}}, sdk::Projection{}, {}};
  drop.Delete = sdk::DeleteGlobalSecondaryIndexAction{"By-Owner"};
  // The creation is listed first on purpose: the drop has to run first all the same.
  in.GlobalSecondaryIndexUpdates = {create, drop};
  in.BillingMode = "PAY_PER_REQUEST";
  auto r = kv_->UpdateTable(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto statements = Statements();
  // Returns an iterator into statements, so two results can be compared by position. A text that
  // is not found gives end(), which sorts after everything; the ASSERT_NE checks therefore come
  // first.
  auto at = [&](const std::string& prefix) {
    return std::find_if(statements.begin(), statements.end(), [&](const auto& s) { return s.starts_with(prefix); });
  };
  ASSERT_NE(at("DROP INDEX GSI_T_order_items_by_owner"), statements.end());
  ASSERT_NE(at("CREATE INDEX GSI_T_order_items_bystate"), statements.end());
  EXPECT_LT(at("DROP INDEX"), at("CREATE INDEX"));
  // The catalogue row is written before the DDL runs.
  EXPECT_LT(at("UPDATE SCHEMA SET DESCRIPTION = $1 WHERE NAME = $2"), at("DROP INDEX"));

  // owner and total served only the dropped index.
  std::vector<std::string> defs;
  for (const auto& d : r->TableDescription->AttributeDefinitions) defs.push_back(d.AttributeName);
  EXPECT_EQ(defs, (std::vector<std::string>{"id", "seq", "state"}));
  EXPECT_EQ(r->TableDescription->GlobalSecondaryIndexes[0].Projection->ProjectionType, "KEYS_ONLY");
  // Reads the stored description back, since the answer of UpdateTable is built from memory.
  auto stored = kv_->DescribeTable({"order-items"});
  EXPECT_EQ(stored->Table->BillingModeSummary->BillingMode, "PAY_PER_REQUEST");
  EXPECT_EQ(stored->Table->AttributeDefinitions.size(), 3u);
}

TEST_F(KVTest, UpdateTableRefusals) {
  ASSERT_TRUE(kv_->CreateTable(OrderItems()).ok());
  // Sends one update and returns its error alone, so that a case fits on one line.
  auto update = [&](std::vector<sdk::AttributeDefinition> defs, std::vector<sdk::GlobalSecondaryIndexUpdate> updates,
                    std::string table = "order-items") {
    sdk::UpdateTableInput in;
    in.TableName = std::move(table);
    in.AttributeDefinitions = std::move(defs);
    in.GlobalSecondaryIndexUpdates = std::move(updates);
    return kv_->UpdateTable(in).error();
  };
  auto create = [](std::string name, std::vector<sdk::KeySchemaElement> keys) {
    sdk::GlobalSecondaryIndexUpdate u;
    u.Create = sdk::CreateGlobalSecondaryIndexAction{std::move(name), std::move(keys), sdk::Projection{}, {}};
    return u;
  };
  // drop names an index that does not exist, and empty holds no action at all.
  sdk::GlobalSecondaryIndexUpdate drop, empty;
  drop.Delete = sdk::DeleteGlobalSecondaryIndexAction{"nope"};
  // The updates run while this array is filled, in the order written and on the same table, so a
  // case that changed something would disturb the later ones. An empty message means that the text
  // is not compared.
  struct Case {
    Error err;
    std::string code, message;
  } cases[] = {
      {update({}, {}, "missing"), "ResourceNotFoundException", ""},
      {update({}, {drop}), "ResourceNotFoundException", "Invalid index"},
      {update({}, {empty}), "InternalError", "Error"},
      {update({{"seq", "S"}}, {}), "ResourceInUseException", "Attribute type changed"},
      {update({}, {create("By-Owner", {{"owner", "HASH"}})}), "ResourceInUseException",
       "Index 'By-Owner' already exists"},
      {update({}, {create("ByX", {{"x", "HASH"}})}), "ResourceInUseException",
       "Index ByX primary key missing attribute 'x'"},
      {update({}, {create("ByTwo", {{"owner", "HASH"}, {"total", "HASH"}})}), "ResourceInUseException",
       "Index ByTwo doesn't have one partition key"},
      {update({}, {create("By.Dot", {{"owner", "HASH"}})}), "ValidationException", ""},
  };
  for (const auto& c : cases) {
    auto info = awssdk::AsError(c.err);
    ASSERT_TRUE(info) << c.err.Message();
    EXPECT_EQ(info->code, c.code) << c.err.Message();
    if (!c.message.empty()) {
      EXPECT_EQ(info->message, c.message);
    }
  }
  // A plain error is wrapped as InternalError with the message Error, and its own text is found in
  // the cause.
  EXPECT_EQ(update({}, {empty}).Cause().Message(), "Illegal GSI update");
  // The failed updates changed nothing.
  EXPECT_EQ(kv_->DescribeTable({"order-items"})->Table->AttributeDefinitions.size(), 4u);
}

TEST_F(KVTest, DeleteTableRemovesRowTableAndCacheEntry) {
  MakeTable("gone", "id", "S");
  // Also loads the description into the cache, which the GetItem below depends on.
  Put("gone", {{"id", S("a")}});
  auto r = kv_->DeleteTable({"gone"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->TableDescription->TableName, "gone");
  EXPECT_TRUE(Has(Statements(), "DROP TABLE IF EXISTS T_gone"));
  EXPECT_EQ(Code(kv_->DeleteTable({"gone"}).error()), "ResourceNotFoundException");
  // With the cached description still in place GetItem would query the dropped table;
  // ResourceNotFoundException shows that the entry was reset and the catalogue asked again.
  sdk::GetItemInput get;
  get.TableName = "gone";
  get.Key = {{"id", S("a")}};
  EXPECT_EQ(Code(kv_->GetItem(get).error()), "ResourceNotFoundException");
}

// Item operations read a description at most once per 15 minutes; a change
// made by another process shows after that.
TEST_F(KVTest, DescriptionCacheLivesFifteenMinutes) {
  Time now = Time::DateUTC(2024, 5, 1, 10, 0, 0);
  // The clock reads now by reference, so assigning to it moves the time for the cache. It is set
  // before Put, which makes 10:00:00 the moment of loading.
  kv_->SetClock([&] { return now; });
  MakeTable("cached", "id", "S");
  Put("cached", {{"id", S("a")}});
  // Counts the catalogue reads without a row lock since the last call, because Statements() starts
  // afresh each time.
  auto reads = [&] {
    auto s = Statements();
    return std::count(s.begin(), s.end(), "SELECT DESCRIPTION FROM SCHEMA WHERE NAME = $1");
  };
  EXPECT_EQ(reads(), 1);

  // Another process adds a sort key to the stored description.
  std::string changed = R"({"name":"cached","key_schema":[{"attribute_name":"id","key_type":"HASH"},)"
                        R"({"attribute_name":"v","key_type":"RANGE"}],"attribute_definitions":)"
                        R"({"id":{"attribute_name":"id","attribute_type":"S"},)"
                        R"("v":{"attribute_name":"v","attribute_type":"S"}},"global_secondary_indexes":{}})";
  ASSERT_EQ(Exec("UPDATE SCHEMA SET DESCRIPTION = '" + changed + "' WHERE NAME = 'cached'"), "");
  // One second before the end: 10:00:00 plus 15 minutes is still after 10:14:59, so the old
  // description answers and a key of id alone is accepted.
  now = Time::DateUTC(2024, 5, 1, 10, 14, 59);
  EXPECT_EQ(Get("cached", {{"id", S("a")}}).size(), 1u);
  EXPECT_EQ(reads(), 0);
  // The end itself no longer counts as valid. The row is read again, and the key now lacks the new
  // sort key v.
  now = Time::DateUTC(2024, 5, 1, 10, 15, 0);
  sdk::GetItemInput get;
  get.TableName = "cached";
  get.Key = {{"id", S("a")}};
  EXPECT_EQ(kv_->GetItem(get).error().Cause().Message(), "Invalid key (attribute missing)");
  EXPECT_EQ(reads(), 1);
}

TEST_F(KVTest, OperationsWithoutStorage) {
  auto tags = kv_->ListTagsOfResource({"", "arn"});
  ASSERT_TRUE(tags.ok());
  // Present but empty, as opposed to a missing value.
  EXPECT_TRUE(tags->Tags.has_value());
  EXPECT_TRUE(kv_->TagResource({"arn", {{"k", "v"}}}).ok());
  for (const Error& e : {kv_->DescribeTimeToLiveWithContext(ctx_, {"t"}).error(),
                         kv_->UpdateTimeToLiveWithContext(ctx_, {"t", {}}).error(),
                         kv_->ListTables({}).error(), kv_->UntagResource({"arn", {"k"}}).error()})
    EXPECT_EQ(e.Message(), "method is not supported by this implementation");
  // These answers are given without a single statement reaching the database.
  EXPECT_TRUE(Statements().empty());
}

TEST_F(KVTest, MustCreateTableUsesTheMappedName) {
  // The setting is shared by the whole process, hence the reset at the end; left in place it would
  // prefix the names that later tests map.
  config::SetValue("/settings/table-name-prefix", "dev-");
  Table t;
  t.Name = "workflows";
  t.Definition.KeySchema = {{"name", "HASH"}};
  t.Definition.AttributeDefinitions = {{"name", "S"}};
  DynamoDB& same = kv_->MustCreateTable(ctx_, t);
  // The call returns the object itself, which is what allows chaining.
  EXPECT_EQ(&same, kv_.get());
  EXPECT_TRUE(kv_->DescribeTable({"dev-workflows"}).ok());
  // The table exists now: the second creation ends the process (on a pool
  // of its own, so that the child shares no connection with this process).
  EXPECT_EXIT(Open()->MustCreateTable(ctx_, t), ::testing::ExitedWithCode(1), "");
  config::ResetForTest();
}

TEST_F(KVTest, NewImplDropsListedTablesAndTheCatalogue) {
  MakeTable("kept", "id", "S");
  // The list takes the SQL name T_kept, not the table name kept.
  auto again = NewImpl(ctx_, common::PostgresDialect(), url_, {"T_kept"}, urls_);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The catalogue was dropped and made anew, so it has no row for the table.
  EXPECT_EQ(Code((*again)->DescribeTable({"kept"}).error()), "ResourceNotFoundException");
  // Exec returns an empty text on success, so a text here means that the SQL table is gone too.
  EXPECT_NE(Exec("SELECT * FROM T_kept"), "");
}

}  // namespace
}  // namespace tarqo::aws::dynamodb
