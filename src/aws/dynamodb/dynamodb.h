// The key-value table service on SQL: the client interface of the service
// answered from a Postgres database. Each table lives in a SQL table of its
// own ("T_" and the name in lower case, "-" as "_") with its key attributes
// in the columns "P_<partition key>" and "S_<sort key>" and every other
// attribute in the JSON column ATTRIBUTES; the catalogue SCHEMA holds each
// table's description. Every operation runs in its own transaction (a
// transaction of writes in one), and every failure is a cloud service error.
//
// Names are printed into SQL, so table and index names must be 3 to 255 of
// letters, digits, "_" and "-", give SQL names of at most 63 bytes, and key
// attribute names must be letters, digits and "_" not starting with a digit;
// others fail with "ValidationException".
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/common/db.h"
#include "aws/dynamodb/condition.h"
#include "aws/dynamodb/description.h"
#include "aws/dynamodb/update.h"
#include "awssdk/dynamodb/dynamodb.h"
#include "utils/rolling_resource.h"
#include "utils/time.h"

namespace tarqo::aws::dynamodb {

// A loaded description; valid for 15 minutes after it was loaded.
struct cachedTableDescription {
  std::mutex mu;
  Time Loaded;  // zero when never loaded
  std::shared_ptr<const TableDescription> Description;

  bool Valid(const Time& now) const;
};

struct AutoscalingLimits {
  int64_t MinRead = 0;
  int64_t MaxRead = 0;
  int64_t MinWrite = 0;
  int64_t MaxWrite = 0;
  double TargetUtilization = 0;
};

// A table made at start-up; only Name and Definition are used here.
struct Table {
  std::string Name;
  sdk::CreateTableInput Definition;
  AutoscalingLimits Autoscaling;
  RollingResource Rolling;
  std::string Ttl;
};

// What a query hands to its row function: the item (which the function may
// take), whether the filter matched, and the key attributes that a page key
// holds (partition key first; an index query's include the table's key);
// returns whether to go on.
using RowFn = std::function<bool(AttributeMap& item, bool matched, const std::vector<std::string>& keyNames)>;

class DynamoDB final : public sdk::DynamoDBAPI, public std::enable_shared_from_this<DynamoDB> {
 public:
  ~DynamoDB() override = default;

  // Tables
  Result<sdk::CreateTableOutput> CreateTable(const sdk::CreateTableInput& in) override;
  Result<sdk::CreateTableOutput> CreateTableWithContext(const Context& ctx, const sdk::CreateTableInput& in) override;
  // Creates the table under its mapped name; any failure ends the process.
  DynamoDB& MustCreateTable(const Context& ctx, const Table& table);
  Result<sdk::DescribeTableOutput> DescribeTable(const sdk::DescribeTableInput& in) override;
  Result<sdk::DescribeTableOutput> DescribeTableWithContext(const Context& ctx,
                                                            const sdk::DescribeTableInput& in) override;
  Result<sdk::UpdateTableOutput> UpdateTable(const sdk::UpdateTableInput& in) override;
  Result<sdk::UpdateTableOutput> UpdateTableWithContext(const Context& ctx, const sdk::UpdateTableInput& in) override;
  Result<sdk::DeleteTableOutput> DeleteTable(const sdk::DeleteTableInput& in) override;
  Result<sdk::DeleteTableOutput> DeleteTableWithContext(const Context& ctx, const sdk::DeleteTableInput& in) override;
  Result<sdk::ListTablesOutput> ListTables(const sdk::ListTablesInput& in) override;
  Error ListTablesPages(const sdk::ListTablesInput& in, const sdk::ListTablesPageFn& fn) override;
  Error ListTablesPagesWithContext(const Context& ctx, const sdk::ListTablesInput& in,
                                   const sdk::ListTablesPageFn& fn) override;
  Result<sdk::ListTagsOfResourceOutput> ListTagsOfResource(const sdk::ListTagsOfResourceInput& in) override;
  Result<sdk::TagResourceOutput> TagResource(const sdk::TagResourceInput& in) override;
  Result<sdk::UntagResourceOutput> UntagResource(const sdk::UntagResourceInput& in) override;
  Result<sdk::DescribeTimeToLiveOutput> DescribeTimeToLiveWithContext(const Context& ctx,
                                                                      const sdk::DescribeTimeToLiveInput& in) override;
  Result<sdk::UpdateTimeToLiveOutput> UpdateTimeToLiveWithContext(const Context& ctx,
                                                                  const sdk::UpdateTimeToLiveInput& in) override;

  // Items, batches, transactions
  Result<sdk::GetItemOutput> GetItem(const sdk::GetItemInput& in) override;
  Result<sdk::GetItemOutput> GetItemWithContext(const Context& ctx, const sdk::GetItemInput& in) override;
  Result<sdk::PutItemOutput> PutItem(const sdk::PutItemInput& in) override;
  Result<sdk::PutItemOutput> PutItemWithContext(const Context& ctx, const sdk::PutItemInput& in) override;
  Result<sdk::UpdateItemOutput> UpdateItem(const sdk::UpdateItemInput& in) override;
  Result<sdk::UpdateItemOutput> UpdateItemWithContext(const Context& ctx, const sdk::UpdateItemInput& in) override;
  Result<sdk::DeleteItemOutput> DeleteItem(const sdk::DeleteItemInput& in) override;
  Result<sdk::DeleteItemOutput> DeleteItemWithContext(const Context& ctx, const sdk::DeleteItemInput& in) override;
  Result<sdk::BatchGetItemOutput> BatchGetItem(const sdk::BatchGetItemInput& in) override;
  Result<sdk::BatchGetItemOutput> BatchGetItemWithContext(const Context& ctx,
                                                          const sdk::BatchGetItemInput& in) override;
  Result<sdk::BatchWriteItemOutput> BatchWriteItem(const sdk::BatchWriteItemInput& in) override;
  Result<sdk::BatchWriteItemOutput> BatchWriteItemWithContext(const Context& ctx,
                                                              const sdk::BatchWriteItemInput& in) override;
  Result<sdk::TransactWriteItemsOutput> TransactWriteItems(const sdk::TransactWriteItemsInput& in) override;
  Result<sdk::TransactWriteItemsOutput> TransactWriteItemsWithContext(const Context& ctx,
                                                                      const sdk::TransactWriteItemsInput& in) override;
  Result<sdk::TransactGetItemsOutput> TransactGetItemsWithContext(const Context& ctx,
                                                                  const sdk::TransactGetItemsInput& in) override;

  // Queries and scans
  Result<sdk::QueryOutput> Query(const sdk::QueryInput& in) override;
  Result<sdk::QueryOutput> QueryWithContext(const Context& ctx, const sdk::QueryInput& in) override;
  Error QueryPages(const sdk::QueryInput& in, const sdk::QueryPageFn& fn) override;
  Error QueryPagesWithContext(const Context& ctx, const sdk::QueryInput& in, const sdk::QueryPageFn& fn) override;
  Result<sdk::ScanOutput> Scan(const sdk::ScanInput& in) override;
  Result<sdk::ScanOutput> ScanWithContext(const Context& ctx, const sdk::ScanInput& in) override;
  Error ScanPages(const sdk::ScanInput& in, const sdk::ScanPageFn& fn) override;
  Error ScanPagesWithContext(const Context& ctx, const sdk::ScanInput& in, const sdk::ScanPageFn& fn) override;
  std::pair<std::shared_ptr<awssdk::request::Request>, std::shared_ptr<sdk::ScanOutput>> ScanRequest(
      const sdk::ScanInput& in) override;
  // The number of rows the key condition selects (no filter allowed).
  Result<int64_t> CountQuery(const sdk::QueryInput& in);
  Result<int64_t> CountQueryWithContext(const Context& ctx, const sdk::QueryInput& in);
  // The number of rows of the table.
  Result<int64_t> CountScan(const sdk::ScanInput& in);
  Result<int64_t> CountScanWithContext(const Context& ctx, const sdk::ScanInput& in);

  // The shared query engine: whether every row was handed over. A negative
  // limit means none.
  Result<bool> queryImpl(const Context& ctx, const sdk::QueryInput& in, int64_t limit, const RowFn& fn);

  const std::shared_ptr<common::DB>& db() const { return db_; }
  // Replaces the clock of the description cache (tests).
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }

 private:
  friend Result<std::shared_ptr<DynamoDB>> NewImpl(const Context&, std::shared_ptr<const common::Dialect>,
                                                   const std::string&, const std::vector<std::string>&,
                                                   std::shared_ptr<common::URLChannel>);
  DynamoDB(std::shared_ptr<common::DB> db, std::shared_ptr<const common::Dialect> dialect)
      : db_(std::move(db)), dialect_(std::move(dialect)) {}

  using TxPtr = std::shared_ptr<common::Tx>;
  using Item = std::optional<AttributeMap>;

  // Transactions and the catalogue
  Error rollback(const Context& ctx, const TxPtr& tx, const Error& err);
  Error commit(const TxPtr& tx);
  Result<common::Rows> exec(const Context& ctx, const TxPtr& tx, const std::string& text, const common::Args& args);
  Result<TableDescription> schema(const Context& ctx, const TxPtr& tx, const std::string& table, bool lock);
  Result<std::shared_ptr<const TableDescription>> cachedSchema(const Context& ctx, const TxPtr& tx,
                                                               const std::string& table);
  void resetSchema(const std::string& table);
  // The cached description while it is valid, without reading the catalogue; else null.
  std::shared_ptr<const TableDescription> validSchema(const std::string& table);
  // Adds an index to the description; gives its CREATE INDEX statement.
  Result<std::string> CreateGSI(TableDescription& desc, const std::string& name,
                                const std::vector<KeySchemaElement>& keys, const Projection& projection);

  // Item steps
  Result<Item> get(const Context& ctx, const TxPtr& tx, const std::string& table, const TableDescription& desc,
                   const AttributeMap& key, bool lock);
  Result<Item> del(const Context& ctx, const TxPtr& tx, const std::string& table, const TableDescription& desc,
                   const AttributeMap& key, const std::string& condition, const NameMap& names,
                   const AttributeMap& values);
  // Index keys of the item are checked, or with `checked` only those it holds.
  Result<int64_t> put(const Context& ctx, const TxPtr& tx, const std::string& table, const TableDescription& desc,
                      const AttributeMap& item, const AttributeMap* checked = nullptr);
  // The writes of one item inside the caller's transaction. With keyLock,
  // the item's key is locked in this process until the caller drops it.
  using KeyLock = std::unique_lock<std::mutex>;
  Result<sdk::PutItemOutput> putItemWithContext(const Context& ctx, const sdk::PutItemInput& in, const TxPtr& tx,
                                                KeyLock* keyLock = nullptr);
  Result<sdk::UpdateItemOutput> updateItemWithContext(const Context& ctx, const sdk::UpdateItemInput& in,
                                                      const TxPtr& tx, KeyLock* keyLock = nullptr);
  Result<sdk::DeleteItemOutput> deleteItemWithContext(const Context& ctx, const sdk::DeleteItemInput& in,
                                                      const TxPtr& tx, KeyLock* keyLock = nullptr);
  // A write of one item in a transaction of its own, committed, or rolled
  // back on failure.
  template <class Out, class F>
  Result<Out> singleWrite(const Context& ctx, F write);
  // Runs a read of whole rows and hands each row's item with the filter's
  // verdict to fn until fn says stop. Whether fn stopped it, and the rows read.
  Result<std::pair<bool, size_t>> eachRow(const Context& ctx, const TxPtr& tx, const TableDescription& desc,
                                          const std::string& text, const common::Args& args,
                                          const ConditionExpr& filter,
                                          const std::function<bool(AttributeMap&, bool)>& fn);
  // A read of the table, or of the segment of a parallel scan that the
  // request names, in key order after the scan's start key: at most limit
  // rows (negative: all), each handed to fn with the filter's verdict and the
  // key names. Whether it stopped early, and the rows handed over.
  Result<std::pair<bool, size_t>> scanImpl(
      const Context& ctx, const sdk::ScanInput& in, int64_t limit,
      const std::function<bool(AttributeMap&, bool, const std::vector<std::string>&)>& fn);
  // Locks the stripe of the item's key (once per operation).
  void lockKey(KeyLock* keyLock, const std::string& table, const TableDescription& desc, const AttributeMap& item);
  // Refuses a batch holding a request that can never succeed (a bad key,
  // a key twice, an item that cannot be stored) with "ValidationException".
  Error checkBatch(const Context& ctx, const sdk::BatchWriteItemInput& in);
  Error conditionCheck(const Context& ctx, const sdk::ConditionCheck& in, const TxPtr& tx);
  Error savepoint(const Context& ctx, const TxPtr& tx);
  Error savepointOnError(const Context& ctx, const TxPtr& tx);
  Error rollbackTo(const Context& ctx, const TxPtr& tx, const Error& err);
  Error release(const Context& ctx, const TxPtr& tx);

  std::shared_ptr<common::DB> db_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<cachedTableDescription>> schemas_;
  std::shared_ptr<const common::Dialect> dialect_;
  // Single-item writes of one key in this process go one at a time, so that
  // they do not keep undoing each other's inserts (writers in other
  // processes still meet as the savepoint protocol says).
  std::array<std::mutex, 64> keyStripes_;
  std::function<Time()> now_ = [] { return Time::NowUTC(); };
};

// Opens the handle, drops the listed SQL tables (and then the catalogue),
// creates the catalogue when missing and brings the tables made before the
// current layout up to date. Processes do that one at a time, under the
// advisory lock kSetUpLock of the database. A reopen takes its URLs from
// `urls`, by default the process's channel.
Result<std::shared_ptr<DynamoDB>> NewImpl(const Context& ctx, std::shared_ptr<const common::Dialect> dialect,
                                          const std::string& url, const std::vector<std::string>& drop,
                                          std::shared_ptr<common::URLChannel> urls = nullptr);

inline constexpr int64_t kSetUpLock = 0x74617271'6f6b7631;

// The statement that creates the catalogue.
inline constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS SCHEMA(NAME VARCHAR(255), DESCRIPTION %s, CONSTRAINT SCHEMA_PKEY UNIQUE (NAME))";

}  // namespace tarqo::aws::dynamodb
