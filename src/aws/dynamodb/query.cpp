// Queries, scans and the two counts. Limits count rows read, not items
// returned: the filter is applied to each row after it is read.
#include <algorithm>

#include "aws/dynamodb/dynamodb.h"
#include "aws/errors/errors.h"
#include "awssdk/awserr.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::aws::dynamodb {

using errors::WrapAsInternal;

namespace {

// Room set aside up front for the items of an answer or a page; a larger
// Limit grows the list as rows come.
constexpr int64_t kMaxReserve = 4096;
constexpr int64_t kDefaultQueryLimit = 4096;
// Select of a read that answers with the counts and no items.
constexpr std::string_view kSelectCount = "COUNT";

Error Refuse(const char* what) { return awssdk::NewError("InternalError", what); }

// The first refusal that applies, in order.
Error Refusals(std::initializer_list<std::pair<bool, const char*>> checks) {
  for (const auto& [set, message] : checks)
    if (set) return Refuse(message);
  return {};
}

// A query's key condition in SQL, and the key names it uses: the table's,
// or those of the named index.
struct KeyCondition {
  std::string partitionKey, sortKey;
  SQLFragment where;
};

Result<KeyCondition> KeyConditionOf(const common::Dialect& dialect, const TableDescription& desc,
                                    const sdk::QueryInput& in) {
  TARQO_ASSIGN_OR_RETURN(ConditionExpr cond,
                         parseConditionExpression(&desc, in.IndexName, in.KeyConditionExpression,
                                                  in.ExpressionAttributeNames, in.ExpressionAttributeValues));
  KeyCondition out{desc.PartitionKey(), desc.SortKey(), {}};
  if (!in.IndexName.empty()) {
    auto it = desc.GlobalSecondaryIndexes.find(in.IndexName);
    if (it == desc.GlobalSecondaryIndexes.end()) return Error::New("unknown index");
    out.partitionKey = it->second.PartitionKey();
    out.sortKey = it->second.SortKey();
  }
  TARQO_ASSIGN_OR_RETURN(out.where, cond.SQL(dialect, out.partitionKey, out.sortKey, desc));
  // A condition without an equality on the partition key would read the
  // whole table as a filter; refuse it as the service does.
  TARQO_RETURN_IF_ERROR(CheckServesPartitionKey(cond, out.partitionKey));
  // An index holds only the items that have its key attributes: queries and
  // counts alike.
  if (!in.IndexName.empty() && !out.sortKey.empty()) {
    TARQO_ASSIGN_OR_RETURN(std::string column, desc.ColumnSQL(out.sortKey, dialect));
    out.where.text += " AND " + column + " IS NOT NULL";
  }
  return out;
}

// The part of a parallel scan one request reads: the items whose partition
// key hashes to Segment of TotalSegments, so that the segments together hold
// every item exactly once.
struct ScanSegment {
  int64_t segment = 0, total = 1;

  bool Holds(const AttributeValue& partitionKey) const {
    // FNV-1a over the value's type and bytes: the same in every process.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&](std::string_view bytes) {
      for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    };
    if (partitionKey.S) mix("S"), mix(*partitionKey.S);
    else if (partitionKey.N) mix("N"), mix(*partitionKey.N);
    else if (partitionKey.B) mix("B"), mix(*partitionKey.B);
    return static_cast<int64_t>(h % static_cast<uint64_t>(total)) == segment;
  }
};

Error InvalidScan(std::string message) { return awssdk::NewError("ValidationException", std::move(message)); }

// The segment a scan asks for, none for a whole scan; the service's checks.
Result<std::optional<ScanSegment>> SegmentOf(const sdk::ScanInput& in) {
  constexpr int64_t kMaxSegments = 1000000;
  if (!in.Segment && !in.TotalSegments) return std::optional<ScanSegment>();
  if (!in.TotalSegments) {
    return InvalidScan(
        "The TotalSegments parameter is required but was not present in the request when Segment parameter is present");
  }
  if (!in.Segment) {
    return InvalidScan(
        "The Segment parameter is required but was not present in the request when parameter TotalSegments is present");
  }
  const int64_t segment = *in.Segment, total = *in.TotalSegments;
  if (total < 1 || total > kMaxSegments) {
    return InvalidScan(Sprintf("1 validation error detected: Value '%d' at 'totalSegments' failed to satisfy "
                               "constraint: Member must have value between 1 and %d",
                               total, kMaxSegments));
  }
  if (segment < 0) {
    return InvalidScan(Sprintf("1 validation error detected: Value '%d' at 'segment' failed to satisfy constraint: "
                               "Member must have value greater than or equal to 0",
                               segment));
  }
  if (segment >= total) {
    return InvalidScan(Sprintf("The Segment parameter is zero-based and must be less than parameter TotalSegments: "
                               "Segment: %d is not less than TotalSegments: %d",
                               segment, total));
  }
  return std::optional<ScanSegment>(ScanSegment{segment, total});
}

// The order of a read and what its page keys hold: the columns rows are
// ordered by (after the partition key, which a query fixes) and the key
// attributes a last evaluated key or a start key names, partition key first.
struct PageKeys {
  std::vector<std::string> names;    // every key attribute of the page key
  std::vector<std::string> ordered;  // the attributes rows are ordered by
  std::vector<std::string> columns;  // their columns
};

// A table query orders by its sort key. An index query orders by the
// index's sort key and then the table's key, so that rows whose index keys
// are equal keep one order across pages; its page keys name the table's key
// too.
Result<PageKeys> PageKeysOf(const common::Dialect& dialect, const TableDescription& desc, const std::string& pk,
                            const std::string& sk, bool index) {
  PageKeys out;
  out.names.push_back(pk);
  auto add = [&](const std::string& name) -> Error {
    if (name.empty() || std::find(out.names.begin(), out.names.end(), name) != out.names.end()) return {};
    TARQO_ASSIGN_OR_RETURN(std::string column, desc.ColumnSQL(name, dialect));
    out.names.push_back(name);
    out.ordered.push_back(name);
    out.columns.push_back(std::move(column));
    return {};
  };
  TARQO_RETURN_IF_ERROR(add(sk));
  if (index) {
    TARQO_RETURN_IF_ERROR(add(desc.PartitionKey()));
    TARQO_RETURN_IF_ERROR(add(desc.SortKey()));
  }
  return out;
}

// The condition that continues after the start key in the read's order:
// "c > $n", or a row comparison "(c1, c2) > ($n, $n+1)" over several
// columns; its values are appended to args. The start key must name exactly
// the page key's attributes.
Result<std::string> AfterStartKey(const TableDescription& desc, const PageKeys& keys, const AttributeMap& start,
                                  bool forward, common::Args& args) {
  if (start.size() != keys.names.size()) return Error::New("incorrect ExclusiveStartKey");
  if (!start.count(keys.names[0])) return Error::New("ExclusiveStartKey is missing partition key");
  // Values of another type than the key's would be converted by the
  // database, or refused with its own text.
  for (const auto& [name, v] : start) {
    auto def = desc.AttributeDefinitions.find(name);
    if (def == desc.AttributeDefinitions.end()) continue;
    const std::string& type = def->second.AttributeType;
    bool fits = type == "S"   ? v.S && TextFault(*v.S).empty()
                : type == "N" ? v.N.has_value()
                : type == "B" ? v.B.has_value()
                              : true;
    if (!fits)
      return awssdk::NewError(
          "ValidationException",
          "The provided starting key is invalid: The provided key element does not match the schema");
  }
  std::vector<std::string> params;
  for (const auto& name : keys.ordered) {
    auto it = start.find(name);
    if (it == start.end()) return Error::New("ExclusiveStartKey is missing sort key");
    TARQO_ASSIGN_OR_RETURN(Arg v, sqlValue(it->second));
    args.push_back(std::move(v));
    params.push_back(Sprintf("$%d", args.size()));
  }
  const char* op = forward ? ">" : "<";
  if (keys.columns.size() == 1) return Sprintf("%s %s %s", keys.columns[0], op, params[0]);
  return Sprintf("(%s) %s (%s)", JoinNonEmpty(", ", keys.columns), op, JoinNonEmpty(", ", params));
}

// " ORDER BY c1 ASC, c2 ASC" (or DESC).
std::string OrderBy(const std::vector<std::string>& columns, bool forward) {
  std::vector<std::string> order;
  for (const auto& c : columns) order.push_back(c + (forward ? " ASC" : " DESC"));
  return " ORDER BY " + JoinNonEmpty(", ", order);
}

// The page key of a row: the named attributes it holds.
AttributeMap PageKeyOf(const AttributeMap& item, const std::vector<std::string>& names) {
  AttributeMap key;
  for (const auto& name : names)
    if (auto it = item.find(name); it != item.end()) key.insert(*it);
  return key;
}

}  // namespace

Result<bool> DynamoDB::queryImpl(const Context& ctx, const sdk::QueryInput& in, int64_t limit, const RowFn& fn) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(Refusals({{!in.AttributesToGet.empty(), "AttributesToGet not supported"},
                                  {!in.ConditionalOperator.empty(), "ConditionalOperator not supported"},
                                  {!in.KeyConditions.empty(), "KeyConditions not supported"},
                                  {in.KeyConditionExpression.empty(), "KeyConditionExpression missing"},
                                  {!in.QueryFilter.empty(), "QueryFilter not supported"},
                                  {in.Limit && *in.Limit < 1, "Invalid Limit value"}}));
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  bool forward = in.ScanIndexForward.value_or(true);
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto fail = [&](const Error& e) { return rollback(ctx, tx, e); };
  auto cached = cachedSchema(ctx, tx, in.TableName);
  if (!cached.ok()) return fail(cached.error());
  const TableDescription& desc = **cached;

  std::string text = "SELECT " + JoinNonEmpty(", ", desc.PrimaryKeySQLColumns()) + ", ATTRIBUTES FROM " +
                     sqlTable(in.TableName);
  auto key = KeyConditionOf(*dialect_, desc, in);
  if (!key.ok()) return fail(key.error());
  const std::string& pk = key->partitionKey;
  const std::string& sk = key->sortKey;
  bool index = !in.IndexName.empty();
  auto keys = PageKeysOf(*dialect_, desc, pk, sk, index);
  if (!keys.ok()) return fail(keys.error());
  std::string condition = key->where.text;
  common::Args args = std::move(key->where.args);
  if (!in.ExclusiveStartKey.empty()) {
    if (keys->ordered.empty()) {
      // One item per partition: after it there is nothing.
      if (in.ExclusiveStartKey.size() != 1 || !in.ExclusiveStartKey.count(pk))
        return fail(Error::New("incorrect ExclusiveStartKey"));
      TARQO_RETURN_IF_ERROR(commit(tx));
      return false;
    }
    auto after = AfterStartKey(desc, *keys, in.ExclusiveStartKey, forward, args);
    if (!after.ok()) return fail(after.error());
    condition += " AND " + *after;
  }
  text += " WHERE " + condition;
  if (!keys->columns.empty()) text += OrderBy(keys->columns, forward);
  if (limit >= 0) {
    args.emplace_back(limit);
    text += Sprintf(" LIMIT $%d", args.size());
  }
  auto filter = parseConditionExpression(&desc, "", in.FilterExpression, in.ExpressionAttributeNames,
                                         in.ExpressionAttributeValues);
  if (!filter.ok()) return fail(filter.error());
  auto read = eachRow(ctx, tx, desc, text, args, *filter,
                      [&](AttributeMap& item, bool matched) { return fn(item, matched, keys->names); });
  if (!read.ok()) return fail(read.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  const auto& [stopped, rows] = *read;
  return !stopped && rows > 0;
}

Result<std::pair<bool, size_t>> DynamoDB::eachRow(const Context& ctx, const TxPtr& tx, const TableDescription& desc,
                                                  const std::string& text, const common::Args& args,
                                                  const ConditionExpr& filter,
                                                  const std::function<bool(AttributeMap&, bool)>& fn) {
  TARQO_ASSIGN_OR_RETURN(common::Rows rows, exec(ctx, tx, text, args));
  for (size_t i = 0; i < rows.Size(); i++) {
    TARQO_ASSIGN_OR_RETURN(AttributeMap item, desc.Row(rows, i));
    TARQO_ASSIGN_OR_RETURN(bool matched, filter.Match(item));
    if (!fn(item, matched)) return std::pair(true, rows.Size());
  }
  return std::pair(false, rows.Size());
}

Result<sdk::QueryOutput> DynamoDB::Query(const sdk::QueryInput& in) { return QueryWithContext(Background(), in); }

Result<sdk::QueryOutput> DynamoDB::QueryWithContext(const Context& ctx, const sdk::QueryInput& in) {
  int64_t limit = in.Limit.value_or(kDefaultQueryLimit);
  const bool countOnly = in.Select == kSelectCount;
  sdk::QueryOutput out;
  if (!countOnly) out.Items.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, kMaxReserve)));
  int64_t scanned = 0, count = 0;
  auto r = queryImpl(ctx, in, limit, [&](AttributeMap& item, bool matched, const std::vector<std::string>& keys) {
    scanned++;
    if (scanned == limit) out.LastEvaluatedKey = PageKeyOf(item, keys);
    if (!matched) return true;
    count++;
    if (!countOnly) out.Items.push_back(std::move(item));
    return true;
  });
  if (!r.ok()) return r.error();
  out.Count = count;
  out.ScannedCount = scanned;
  return out;
}

Error DynamoDB::QueryPages(const sdk::QueryInput& in, const sdk::QueryPageFn& fn) {
  return QueryPagesWithContext(Background(), in, fn);
}

Error DynamoDB::QueryPagesWithContext(const Context& ctx, const sdk::QueryInput& in, const sdk::QueryPageFn& fn) {
  // Limit sizes the pages; the pages go on to the end of the partition.
  int64_t pageSize = in.Limit.value_or(1);
  int64_t limit = -1;
  sdk::QueryOutput out;
  out.Count = 0;
  out.ScannedCount = 0;
  out.Items.reserve(static_cast<size_t>(std::clamp<int64_t>(pageSize, 0, kMaxReserve)));
  const bool countOnly = in.Select == kSelectCount;
  int64_t inPage = 0;
  auto r = queryImpl(ctx, in, limit, [&](AttributeMap& item, bool matched, const std::vector<std::string>&) {
    ++*out.ScannedCount;
    if (!matched) return true;
    if (!countOnly) out.Items.push_back(std::move(item));
    ++*out.Count;
    if (++inPage < pageSize) return true;
    bool more = fn(out, false);
    out.Items.clear();
    inPage = 0;
    return more;
  });
  if (!r.ok()) return r.error();
  if (*r) fn(out, true);
  return {};
}

Error DynamoDB::ScanPages(const sdk::ScanInput& in, const sdk::ScanPageFn& fn) {
  return ScanPagesWithContext(Background(), in, fn);
}

Result<std::pair<bool, size_t>> DynamoDB::scanImpl(
    const Context& ctx, const sdk::ScanInput& in, int64_t limit,
    const std::function<bool(AttributeMap&, bool, const std::vector<std::string>&)>& fn) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(Refusals({{!in.AttributesToGet.empty(), "AttributesToGet not supported"},
                                  {!in.ConditionalOperator.empty(), "ConditionalOperator not supported"},
                                  {!in.ScanFilter.empty(), "ScanFilter not supported"}}));
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_ASSIGN_OR_RETURN(std::optional<ScanSegment> segment, SegmentOf(in));
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto fail = [&](const Error& e) { return rollback(ctx, tx, e); };
  auto cached = cachedSchema(ctx, tx, in.TableName);
  if (!cached.ok()) return fail(cached.error());
  const TableDescription& desc = **cached;
  std::vector<std::string> columns = desc.PrimaryKeySQLColumns();
  // A scan orders by the whole key, partition key included.
  PageKeys keys;
  for (const auto& name : {desc.PartitionKey(), desc.SortKey()}) {
    if (name.empty()) continue;
    auto column = desc.ColumnSQL(name, *dialect_);
    if (!column.ok()) return fail(column.error());
    keys.names.push_back(name);
    keys.ordered.push_back(name);
    keys.columns.push_back(std::move(*column));
  }
  std::string text = "SELECT " + JoinNonEmpty(", ", columns) + ", ATTRIBUTES FROM " + sqlTable(in.TableName);
  common::Args args;
  if (!in.ExclusiveStartKey.empty()) {
    auto after = AfterStartKey(desc, keys, in.ExclusiveStartKey, true, args);
    if (!after.ok()) return fail(after.error());
    text += " WHERE " + *after;
  }
  text += OrderBy(keys.columns, true);
  // A segment's rows are picked as they come: the limit counts them here.
  if (limit >= 0 && !segment) {
    args.emplace_back(limit);
    text += Sprintf(" LIMIT $%d", args.size());
  }
  auto filter = parseConditionExpression(&desc, "", in.FilterExpression, in.ExpressionAttributeNames,
                                         in.ExpressionAttributeValues);
  if (!filter.ok()) return fail(filter.error());
  const std::string pk = desc.PartitionKey();
  size_t taken = 0;
  auto read = eachRow(ctx, tx, desc, text, args, *filter, [&](AttributeMap& item, bool matched) {
    if (segment && !segment->Holds(item.at(pk))) return true;
    taken++;
    if (!fn(item, matched, keys.names)) return false;
    return !segment || limit < 0 || static_cast<int64_t>(taken) < limit;
  });
  if (!read.ok()) return fail(read.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  return std::pair(read->first, taken);
}

Error DynamoDB::ScanPagesWithContext(const Context& ctx, const sdk::ScanInput& in, const sdk::ScanPageFn& fn) {
  // The pages go on to the end of the table, whatever the Limit.
  const bool countOnly = in.Select == kSelectCount;
  auto read = scanImpl(ctx, in, -1, [&](AttributeMap& item, bool matched, const std::vector<std::string>&) {
    if (!matched) return true;
    sdk::ScanOutput page;
    if (!countOnly) page.Items.push_back(std::move(item));
    page.Count = 1;
    return fn(page, false);
  });
  if (!read.ok()) return read.error();
  const auto& [stopped, rows] = *read;
  if (!stopped && rows > 0) {
    sdk::ScanOutput last;
    last.Count = 0;
    fn(last, true);
  }
  return {};
}

Result<sdk::ScanOutput> DynamoDB::Scan(const sdk::ScanInput& in) { return ScanWithContext(Background(), in); }

Result<sdk::ScanOutput> DynamoDB::ScanWithContext(const Context& ctx, const sdk::ScanInput& in) {
  // One page of at most Limit rows; when Limit stops it, the key of the last
  // row read lets the caller go on.
  int64_t limit = in.Limit.value_or(-1);
  const bool countOnly = in.Select == kSelectCount;
  int64_t read = 0, count = 0;
  sdk::ScanOutput out;
  TARQO_RETURN_IF_ERROR(
      scanImpl(ctx, in, limit, [&](AttributeMap& item, bool matched, const std::vector<std::string>& keys) {
        if (++read == limit) out.LastEvaluatedKey = PageKeyOf(item, keys);
        if (!matched) return true;
        count++;
        if (!countOnly) out.Items.push_back(std::move(item));
        return true;
      }).error());
  out.Count = count;
  out.ScannedCount = read;
  return out;
}

std::pair<std::shared_ptr<awssdk::request::Request>, std::shared_ptr<sdk::ScanOutput>> DynamoDB::ScanRequest(
    const sdk::ScanInput& in) {
  auto out = std::make_shared<sdk::ScanOutput>();
  auto req = std::make_shared<awssdk::request::Request>();
  req->Retryer.NumMaxRetries = 3;
  // Never sent: the scan runs in the send handler.
  req->HTTPRequest = {"GET", "http://sql.invalid/"};
  std::weak_ptr<DynamoDB> self = weak_from_this();
  req->Handlers.Send.PushBackNamed({"__anonymous", [self, in, out](awssdk::request::Request& r) {
                                      auto impl = self.lock();
                                      if (!impl) {
                                        r.Error = awssdk::NewError("InternalError", "the table service is closed");
                                        return;
                                      }
                                      r.Error = impl->ScanPagesWithContext(
                                          Background(), in, [&](const sdk::ScanOutput& page, bool) {
                                            out->Items.insert(out->Items.end(), page.Items.begin(),
                                                              page.Items.end());
                                            return true;
                                          });
                                    }});
  return {req, out};
}

Result<int64_t> DynamoDB::CountQuery(const sdk::QueryInput& in) { return CountQueryWithContext(Background(), in); }

Result<int64_t> DynamoDB::CountQueryWithContext(const Context& ctx, const sdk::QueryInput& in) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(Refusals({{!in.AttributesToGet.empty(), "AttributesToGet not supported"},
                                  {!in.ConditionalOperator.empty(), "ConditionalOperator not supported"},
                                  {!in.ExclusiveStartKey.empty(), "ExclusiveStartKey not supported"},
                                  {!in.KeyConditions.empty(), "KeyConditions not supported"},
                                  {in.KeyConditionExpression.empty(), "KeyConditionExpression missing"},
                                  {!in.QueryFilter.empty(), "QueryFilter not supported"},
                                  {!in.FilterExpression.empty(), "FilterExpression not supported"}}));
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto fail = [&](const Error& e) { return rollback(ctx, tx, e); };
  auto cached = cachedSchema(ctx, tx, in.TableName);
  if (!cached.ok()) return fail(cached.error());
  const TableDescription& desc = **cached;
  auto key = KeyConditionOf(*dialect_, desc, in);
  if (!key.ok()) return fail(key.error());
  auto rows = exec(ctx, tx, "SELECT COUNT(*) FROM " + sqlTable(in.TableName) + " WHERE " + key->where.text,
                   key->where.args);
  if (!rows.ok()) return fail(rows.error());
  auto n = rows->Int(0, 0);
  if (!n.ok()) return fail(n.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  return *n;
}

Result<int64_t> DynamoDB::CountScan(const sdk::ScanInput& in) { return CountScanWithContext(Background(), in); }

Result<int64_t> DynamoDB::CountScanWithContext(const Context& ctx, const sdk::ScanInput& in) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(Refusals({{!in.AttributesToGet.empty(), "AttributesToGet not supported"},
                                  {!in.ConditionalOperator.empty(), "ConditionalOperator not supported"},
                                  {!in.ExclusiveStartKey.empty(), "ExclusiveStartKey not supported"},
                                  {!in.ScanFilter.empty(), "ScanFilter not supported"},
                                  {!in.FilterExpression.empty(), "FilterExpression not supported"},
                                  {in.Segment || in.TotalSegments, "Segment not supported"}}));
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto rows = exec(ctx, tx, "SELECT COUNT(*) FROM " + sqlTable(in.TableName), {});
  if (!rows.ok()) return rollback(ctx, tx, rows.error());
  auto n = rows->Int(0, 0);
  if (!n.ok()) return rollback(ctx, tx, n.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  return *n;
}

}  // namespace tarqo::aws::dynamodb
