// Item operations, batches and transactions. A write reads the item under a
// row lock, tests the condition, deletes the row and inserts the new one,
// all inside the savepoint SP1; an insert that loses to a concurrent writer
// inserts nothing, and the write is undone to the savepoint and tried again.
#include <set>

#include "aws/common/sql.h"
#include "aws/dynamodb/dynamodb.h"
#include "aws/errors/errors.h"
#include "awssdk/awserr.h"
#include "log/log.h"
#include "utils/ferrors/ferrors.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::aws::dynamodb {

using errors::CheckForCode;
using errors::WrapAsInternal;

namespace {

// Tries of a write whose insert keeps losing to concurrent writers.
constexpr int kMaxWriteTries = 100;

// The message doubles as the mark of a lost race: LostToConcurrentWriters compares code and text
// with what is built here, so both sides must keep coming from this one function.
Error TooManyTries() {
  return awssdk::NewError("InternalError",
                          Sprintf("the write lost to concurrent writers of the item %d times", kMaxWriteTries));
}

// Whether a write failed only because concurrent writers kept winning: a
// passing reason, worth a retry by the caller.
bool LostToConcurrentWriters(const Error& err) {
  // The code alone is not enough, since Unsupported also uses InternalError; the message tells the
  // two apart. An error that AsError cannot turn into an AWS one counts as no lost race.
  auto info = awssdk::AsError(err);
  return info && info->code == "InternalError" && info->message == awssdk::AsError(TooManyTries())->message;
}

Error InvalidBatch(const std::string& message) { return awssdk::NewError("ValidationException", message); }

Error Unsupported(const char* what) { return awssdk::NewError("InternalError", Sprintf("%s not supported", what)); }

// What a condition is tested against when the item does not exist.
const AttributeMap& NoItem() {
  // Allocated once and never freed, so the returned reference stays valid for the life of the
  // process, even while other statics are being destroyed.
  static const auto* none = new AttributeMap();
  return *none;
}

}  // namespace

// Reads one item by its key. The key may be a whole item, as a put passes it, so callers that want
// nothing beside the key attributes run CheckExactKey first. With lock set, the row stays locked
// until the transaction ends.
Result<DynamoDB::Item> DynamoDB::get(const Context& ctx, const TxPtr& tx, const std::string& table,
                                     const TableDescription& desc, const AttributeMap& key, bool lock) {
  TARQO_RETURN_IF_ERROR(desc.CheckKey(key));
  TARQO_RETURN_IF_ERROR(desc.CheckKeyValues(key));
  TARQO_ASSIGN_OR_RETURN(KeyWhere where, desc.Where(key));
  std::string text = "SELECT " + JoinNonEmpty(", ", desc.PrimaryKeySQLColumns()) + ", ATTRIBUTES FROM " + sqlTable(table) +
                     " WHERE " + where.text;
  // FOR UPDATE can only hold a row that exists. Two writers of an item that is not there both pass
  // this point, which is why put has to cope with a conflicting insert.
  if (lock && dialect_->HasRowLocks()) text += " FOR UPDATE";
  TARQO_ASSIGN_OR_RETURN(common::Rows rows, exec(ctx, tx, text, where.args));
  // A missing row is no error: it gives an Item without a value, which callers tell apart from a
  // stored item.
  if (rows.Size() == 0) return Item();
  TARQO_ASSIGN_OR_RETURN(AttributeMap item, desc.Row(rows, 0));
  return Item(std::move(item));
}

// Removes the item if the condition holds and returns what was there, or an Item without a value
// if nothing was. Reading under the lock first keeps the tested row from changing between the test
// and the DELETE. Run it inside a savepoint: a put or an update deletes the row before it knows
// whether its insert will win.
Result<DynamoDB::Item> DynamoDB::del(const Context& ctx, const TxPtr& tx, const std::string& table,
                                     const TableDescription& desc, const AttributeMap& key,
                                     const std::string& condition, const NameMap& names,
                                     const AttributeMap& values) {
  TARQO_ASSIGN_OR_RETURN(Item old, get(ctx, tx, table, desc, key, true));
  TARQO_ASSIGN_OR_RETURN(ConditionExpr cond, parseConditionExpression(&desc, "", condition, names, values));
  // A missing item is matched as an empty attribute map, so a condition that asks for an attribute
  // to be absent can hold and let a first write through.
  TARQO_ASSIGN_OR_RETURN(bool holds, cond.Match(old ? *old : NoItem()));
  if (!holds) return awssdk::NewError("ConditionalCheckFailedException", "");
  if (old) {
    TARQO_ASSIGN_OR_RETURN(KeyWhere where, desc.Where(key));
    TARQO_RETURN_IF_ERROR(exec(ctx, tx, Sprintf("DELETE FROM %s WHERE %s", sqlTable(table), where.text), where.args));
  }
  return old;
}

// Inserts the row and returns the number of rows inserted. 0 means that a row with this key
// already exists, which the callers take as a lost race and not as an error.
Result<int64_t> DynamoDB::put(const Context& ctx, const TxPtr& tx, const std::string& table,
                              const TableDescription& desc, const AttributeMap& item,
                              const AttributeMap* checked) {
  // checked carries the attributes an update has set; a put of a whole item leaves it out. This
  // runs before any SQL, so a refused index key costs no statement.
  TARQO_RETURN_IF_ERROR(desc.CheckIndexKeys(item, checked));
  std::vector<std::string> columns = desc.PrimaryKeySQLColumns();
  std::string pk = desc.PartitionKey();
  std::string sk = desc.SortKey();
  auto [prefix, suffix] = dialect_->InsertDoNothingConflict(columns);
  // The placeholders must match the order in which args is filled: partition key, sort key if
  // there is one, then the JSON. With a sort key that is $1, $2, $3; without one the JSON takes $2
  // and $3 is left out.
  std::string text = Sprintf("INSERT %sINTO %s(%s, ATTRIBUTES) VALUES($1, $2%s)%s", prefix, sqlTable(table),
                             JoinNonEmpty(", ", columns), sk.empty() ? "" : ", $3", suffix);
  common::Args args;
  for (const std::string& key : {pk, sk}) {
    // A table without a sort key has an empty name here; skipping it keeps args at two values, in
    // step with the two placeholders.
    if (key.empty()) continue;
    auto it = item.find(key);
    if (it == item.end()) return Error::New("Invalid key (attribute missing)");
    TARQO_ASSIGN_OR_RETURN(Arg v, sqlValue(it->second));
    args.push_back(std::move(v));
  }
  TARQO_ASSIGN_OR_RETURN(attributesMap attrs, newAttributesMap(pk, sk, item));
  TARQO_ASSIGN_OR_RETURN(std::string json, attrs.Value());
  args.emplace_back(std::move(json));
  TARQO_ASSIGN_OR_RETURN(common::Rows rows, exec(ctx, tx, text, args));
  return rows.RowsAffected();
}

// SP1 is one fixed name shared by savepoint, release and rollbackTo, so the writes of a
// transaction must run one after another. Setting it again after a rollbackTo is fine: the newest
// SP1 is the one that later statements refer to.
Error DynamoDB::savepoint(const Context& ctx, const TxPtr& tx) {
  auto r = db_->Exec(ctx, tx, "SAVEPOINT SP1");
  if (r.ok()) return {};
  log::Warningf(ctx, "savepoint failed for: %v", r.error());
  return WrapAsInternal(r.error());
}

Error DynamoDB::release(const Context& ctx, const TxPtr& tx) {
  auto r = db_->Exec(ctx, tx, "RELEASE SAVEPOINT SP1");
  if (r.ok()) return {};
  log::Warningf(ctx, "release failed for: %v", r.error());
  return WrapAsInternal(r.error());
}

// Undoes the work since SP1 and hands err back, so callers can return the result directly. If the
// rollback itself fails, that error is returned instead and err goes to the log. The write loops
// pass an empty err to undo and go on, so WrapAsInternal has to leave an empty error empty.
Error DynamoDB::rollbackTo(const Context& ctx, const TxPtr& tx, const Error& err) {
  auto r = db_->Exec(ctx, tx, "ROLLBACK TO SP1");
  if (r.ok()) return WrapAsInternal(err);
  log::Warningf(ctx, "rollbackTo failed for: %v", err);
  return WrapAsInternal(r.error());
}

Error DynamoDB::savepointOnError(const Context& ctx, const TxPtr& tx) {
  Error err = savepoint(ctx, tx);
  if (!err) return {};
  const common::PgError* pg = As<common::PgError>(err);
  // 28000 is the SQLSTATE for an invalid authorization. With any other error the pool is left as
  // it is and the write just fails.
  if (!pg || pg->code != "28000") return WrapAsInternal(err);
  // The login was refused: make the pool fresh for the next operation. The
  // write itself cannot move to the new transaction, so that one is ended
  // and the write fails.
  auto fresh = db_->CloseAndReopen(ctx);
  if (!fresh.ok()) {
    log::Error(ctx).Err(fresh.error()).Msg("failure reopening database");
    return WrapAsInternal(fresh.error());
  }
  (void)(*fresh)->Rollback();
  return WrapAsInternal(err);
}

// Makes writers of the same key within this process wait for each other before they reach the
// database, where a row that does not exist yet cannot be locked. Different keys may hash to the
// same stripe; they then wait without need, but nothing else changes.
void DynamoDB::lockKey(KeyLock* keyLock, const std::string& table, const TableDescription& desc,
                       const AttributeMap& item) {
  // A null keyLock means that the caller wants no such lock. A second try of the same write comes
  // here with the stripe already held and keeps it.
  if (!keyLock || keyLock->owns_lock()) return;
  std::string key = table;
  for (const auto& k : desc.KeySchema) {
    auto it = item.find(k.AttributeName);
    // The zero byte keeps the parts apart: in table t, the keys ab, c and a, bc would otherwise
    // both read tabc. A missing key attribute adds an empty part; the key check in get refuses the
    // item later.
    key += '\0' + (it == item.end() ? std::string() : sdk::String(it->second));
  }
  *keyLock = KeyLock(keyStripes_[std::hash<std::string>()(key) % keyStripes_.size()]);
}

// Replaces the whole item within the caller's transaction. The input checks come before the
// savepoint and need no undoing; after it, a failed schema read, delete or insert leaves through
// rollbackTo, so that the caller can go on using the transaction. Commit and rollback are left to
// the caller.
Result<sdk::PutItemOutput> DynamoDB::putItemWithContext(const Context& ctx, const sdk::PutItemInput& in,
                                                        const TxPtr& tx, KeyLock* keyLock) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  for (int tries = 0; tries < kMaxWriteTries; tries++) {
    TARQO_RETURN_IF_ERROR(savepointOnError(ctx, tx));
    auto desc = cachedSchema(ctx, tx, in.TableName);
    if (!desc.ok()) return rollbackTo(ctx, tx, desc.error());
    // The lock needs the key schema, so it comes after cachedSchema, and it comes before del so
    // that the stripe is held before the row lock is requested.
    lockKey(keyLock, in.TableName, **desc, in.Item);
    auto old = del(ctx, tx, in.TableName, **desc, in.Item, in.ConditionExpression, in.ExpressionAttributeNames,
                   in.ExpressionAttributeValues);
    if (!old.ok()) return rollbackTo(ctx, tx, old.error());
    auto inserted = put(ctx, tx, in.TableName, **desc, in.Item);
    if (!inserted.ok()) return rollbackTo(ctx, tx, inserted.error());
    // Nothing was inserted because another writer put a row with this key in place after del had
    // looked. Going back to SP1 also undoes the DELETE, if there was one, and the next try reads
    // the item and tests the condition afresh.
    if (*inserted == 0) {
      TARQO_RETURN_IF_ERROR(rollbackTo(ctx, tx, {}));
      continue;
    }
    TARQO_RETURN_IF_ERROR(release(ctx, tx));
    sdk::PutItemOutput out;
    // Attributes stay empty when ALL_OLD was asked for but there was no item before, and for every
    // other value of ReturnValues.
    if (in.ReturnValues == "ALL_OLD" && *old) out.Attributes = std::move(**old);
    return out;
  }
  return TooManyTries();
}

// Needs no loop like the other two writes: nothing is inserted, so there is no insert to lose.
// Deleting an item that does not exist succeeds if the condition holds, and then returns no
// attributes.
Result<sdk::DeleteItemOutput> DynamoDB::deleteItemWithContext(const Context& ctx, const sdk::DeleteItemInput& in,
                                                              const TxPtr& tx, KeyLock* keyLock) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_RETURN_IF_ERROR(savepointOnError(ctx, tx));
  auto desc = cachedSchema(ctx, tx, in.TableName);
  if (!desc.ok()) return rollbackTo(ctx, tx, desc.error());
  // An item passed as key would get through del, which accepts extra attributes, so a key with
  // more than the key attributes has to be stopped here.
  if (Error e = (*desc)->CheckExactKey(in.Key)) return rollbackTo(ctx, tx, e);
  lockKey(keyLock, in.TableName, **desc, in.Key);
  auto old = del(ctx, tx, in.TableName, **desc, in.Key, in.ConditionExpression, in.ExpressionAttributeNames,
                 in.ExpressionAttributeValues);
  if (!old.ok()) return rollbackTo(ctx, tx, old.error());
  TARQO_RETURN_IF_ERROR(release(ctx, tx));
  sdk::DeleteItemOutput out;
  if (in.ReturnValues == "ALL_OLD" && *old) out.Attributes = std::move(**old);
  return out;
}

// Reads and deletes the old item, applies the expression to it and inserts the result, all under
// one savepoint. An item that does not exist is created. Each try starts again from the stored
// item, so an update that builds on old values never works from a stale copy of an earlier try.
Result<sdk::UpdateItemOutput> DynamoDB::updateItemWithContext(const Context& ctx, const sdk::UpdateItemInput& in,
                                                              const TxPtr& tx, KeyLock* keyLock) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  // These inputs are refused and not ignored: dropping Expected, for example, would turn a
  // conditional write into an unconditional one.
  if (!in.AttributeUpdates.empty()) return Unsupported("AttributeUpdates");
  if (!in.ConditionalOperator.empty()) return Unsupported("ConditionalOperator");
  if (!in.Expected.empty()) return Unsupported("Expected");
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  for (int tries = 0; tries < kMaxWriteTries; tries++) {
    TARQO_RETURN_IF_ERROR(savepointOnError(ctx, tx));
    auto desc = cachedSchema(ctx, tx, in.TableName);
    if (!desc.ok()) return rollbackTo(ctx, tx, desc.error());
    const TableDescription& d = **desc;
    if (Error e = d.CheckExactKey(in.Key)) return rollbackTo(ctx, tx, e);
    // Parsed before anything is written, so that an update of a key
    // attribute is refused without a trace.
    auto expr = parseUpdateExpression(in.UpdateExpression, in.ExpressionAttributeNames, in.ExpressionAttributeValues);
    if (!expr.ok()) return rollbackTo(ctx, tx, expr.error());
    for (const auto& name : expr->Targets()) {
      // SortKey is empty for a table without one; the extra test keeps that empty name from being
      // compared with a target.
      if (name == d.PartitionKey() || (!d.SortKey().empty() && name == d.SortKey()))
        return rollbackTo(ctx, tx,
                          awssdk::NewError("ValidationException",
                                           Sprintf("Cannot update attribute %s. This attribute is part of the key", name)));
    }
    lockKey(keyLock, in.TableName, d, in.Key);
    auto old = del(ctx, tx, in.TableName, d, in.Key, in.ConditionExpression, in.ExpressionAttributeNames,
                   in.ExpressionAttributeValues);
    if (!old.ok()) return rollbackTo(ctx, tx, old.error());
    // With no stored item the expression starts from the key alone, so the new row has its key
    // attributes. The old item must stay intact here, as the return values below still read it.
    auto updated = expr->Execute(*old ? **old : in.Key);
    if (!updated.ok()) return rollbackTo(ctx, tx, updated.error());
    // Only what the update sets is checked: an item stored before the check
    // with an index key of another type stays writable.
    auto inserted = put(ctx, tx, in.TableName, d, updated->item, &updated->changed);
    if (!inserted.ok()) return rollbackTo(ctx, tx, inserted.error());
    if (*inserted == 0) {
      TARQO_RETURN_IF_ERROR(rollbackTo(ctx, tx, {}));
      continue;
    }
    TARQO_RETURN_IF_ERROR(release(ctx, tx));
    sdk::UpdateItemOutput out;
    if (in.ReturnValues == "ALL_NEW") {
      out.Attributes = std::move(updated->item);
    } else if (in.ReturnValues == "ALL_OLD") {
      if (*old) out.Attributes = std::move(**old);
    } else if (in.ReturnValues == "UPDATED_NEW") {
      // Holds only what the update set; attributes that it removed have no new value to report.
      out.Attributes = std::move(updated->changed);
    } else if (in.ReturnValues == "UPDATED_OLD" && *old) {
      // Copies an attribute only if the old item had it. With a=1 and c=5 stored, an update that
      // sets a=2 and b=3 and removes c returns a=1 and c=5; b is left out, having had no old
      // value.
      auto keep = [&](const std::string& name) {
        if (auto it = (*old)->find(name); it != (*old)->end()) out.Attributes.insert(*it);
      };
      for (const auto& [name, v] : updated->changed) keep(name);
      for (const auto& name : updated->removed) keep(name);
    }
    return out;
  }
  return TooManyTries();
}

// Tests a condition without writing, so it sets no savepoint and has nothing to undo. Where the
// dialect has row locks, an existing row stays locked until the transaction ends, so that the
// tested item cannot change before the other writes commit.
Error DynamoDB::conditionCheck(const Context& ctx, const sdk::ConditionCheck& in, const TxPtr& tx) {
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_ASSIGN_OR_RETURN(auto desc, cachedSchema(ctx, tx, in.TableName));
  TARQO_RETURN_IF_ERROR(desc->CheckExactKey(in.Key));
  TARQO_ASSIGN_OR_RETURN(Item item, get(ctx, tx, in.TableName, *desc, in.Key, true));
  TARQO_ASSIGN_OR_RETURN(ConditionExpr cond, parseConditionExpression(desc.get(), "", in.ConditionExpression,
                                                                      in.ExpressionAttributeNames,
                                                                      in.ExpressionAttributeValues));
  TARQO_ASSIGN_OR_RETURN(bool holds, cond.Match(item ? *item : NoItem()));
  if (!holds) return awssdk::NewError("ConditionalCheckFailedException", "");
  return {};
}

Result<sdk::GetItemOutput> DynamoDB::GetItem(const sdk::GetItemInput& in) {
  return GetItemWithContext(Background(), in);
}

Result<sdk::GetItemOutput> DynamoDB::GetItemWithContext(const Context& ctx, const sdk::GetItemInput& in) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  if (!in.AttributesToGet.empty()) return Unsupported("AttributesToGet");
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  // A read gets a transaction of its own, shared by the schema lookup and the SELECT. From here on
  // each way out must end it, by rollback or commit.
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto desc = cachedSchema(ctx, tx, in.TableName);
  if (!desc.ok()) return rollback(ctx, tx, desc.error());
  if (Error e = (*desc)->CheckExactKey(in.Key)) return rollback(ctx, tx, e);
  // Read without the row lock: nothing is written afterwards that would depend on the row staying
  // the same.
  auto item = get(ctx, tx, in.TableName, **desc, in.Key, false);
  if (!item.ok()) return rollback(ctx, tx, item.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  sdk::GetItemOutput out;
  // A missing item is a success with an empty Item, which BatchGetItemWithContext relies on to
  // leave it out.
  if (*item) out.Item = std::move(**item);
  return out;
}

// Runs one write in a transaction of its own. The write only sets and clears its savepoint; this
// function commits or rolls back, and the output reaches the caller only after the commit has
// succeeded.
template <class Out, class F>
Result<Out> DynamoDB::singleWrite(const Context& ctx, F write) {
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  KeyLock keyLock;  // held until the row locks go with the commit
  Result<Out> out = write(tx, &keyLock);
  if (!out.ok()) return rollback(ctx, tx, out.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  return out;
}

Result<sdk::PutItemOutput> DynamoDB::PutItem(const sdk::PutItemInput& in) { return PutItemWithContext(Background(), in); }

Result<sdk::PutItemOutput> DynamoDB::PutItemWithContext(const Context& ctx, const sdk::PutItemInput& in) {
  return singleWrite<sdk::PutItemOutput>(
      ctx, [&](const TxPtr& tx, KeyLock* keyLock) { return putItemWithContext(ctx, in, tx, keyLock); });
}

Result<sdk::UpdateItemOutput> DynamoDB::UpdateItem(const sdk::UpdateItemInput& in) {
  return UpdateItemWithContext(Background(), in);
}

Result<sdk::UpdateItemOutput> DynamoDB::UpdateItemWithContext(const Context& ctx, const sdk::UpdateItemInput& in) {
  return singleWrite<sdk::UpdateItemOutput>(
      ctx, [&](const TxPtr& tx, KeyLock* keyLock) { return updateItemWithContext(ctx, in, tx, keyLock); });
}

Result<sdk::DeleteItemOutput> DynamoDB::DeleteItem(const sdk::DeleteItemInput& in) {
  return DeleteItemWithContext(Background(), in);
}

Result<sdk::DeleteItemOutput> DynamoDB::DeleteItemWithContext(const Context& ctx, const sdk::DeleteItemInput& in) {
  return singleWrite<sdk::DeleteItemOutput>(
      ctx, [&](const TxPtr& tx, KeyLock* keyLock) { return deleteItemWithContext(ctx, in, tx, keyLock); });
}

Result<sdk::BatchGetItemOutput> DynamoDB::BatchGetItem(const sdk::BatchGetItemInput& in) {
  return BatchGetItemWithContext(Background(), in);
}

// Reads the keys one by one, each in its own transaction, so the result is no snapshot across
// items: a write may land between two reads. The first error ends the call and drops what was read
// so far.
Result<sdk::BatchGetItemOutput> DynamoDB::BatchGetItemWithContext(const Context& ctx,
                                                                  const sdk::BatchGetItemInput& in) {
  sdk::BatchGetItemOutput out;
  for (const auto& [table, request] : in.RequestItems) {
    for (const auto& key : request.Keys) {
      sdk::GetItemInput get;
      get.TableName = table;
      get.Key = key;
      get.ExpressionAttributeNames = request.ExpressionAttributeNames;
      get.ConsistentRead = request.ConsistentRead;
      get.ProjectionExpression = request.ProjectionExpression;
      TARQO_ASSIGN_OR_RETURN(sdk::GetItemOutput got, GetItemWithContext(ctx, get));
      // Keys without an item are left out, and a table where none was found has no entry in
      // Responses.
      if (!got.Item.empty()) out.Responses[table].push_back(std::move(got.Item));
    }
  }
  return out;
}

Result<sdk::BatchWriteItemOutput> DynamoDB::BatchWriteItem(const sdk::BatchWriteItemInput& in) {
  return BatchWriteItemWithContext(Background(), in);
}

// Checks each request of the batch without writing. It applies the key, index and attribute checks
// that the writes would run into later, plus the one that no single write can make: that no key
// occurs twice in a table.
Error DynamoDB::checkBatch(const Context& ctx, const sdk::BatchWriteItemInput& in) {
  TxPtr tx;  // begun only when a description has to be read
  // Ends the transaction if one was begun; otherwise there is nothing to roll back and the error
  // is only wrapped.
  auto fail = [&](const Error& err) { return tx ? rollback(ctx, tx, err) : WrapAsInternal(err); };
  for (const auto& [table, requests] : in.RequestItems) {
    if (Error err = CheckTableName(table)) return fail(err);
    // A usable description in the cache spares the database. Without one a transaction is begun
    // for the first such table and reused for those after it.
    std::shared_ptr<const TableDescription> desc = validSchema(table);
    if (!desc) {
      if (!tx) {
        TARQO_ASSIGN_OR_RETURN(tx, db_->BeginAndReopenOnError(ctx));
      }
      auto loaded = cachedSchema(ctx, tx, table);
      if (!loaded.ok()) return fail(loaded.error());
      desc = *loaded;
    }
    const TableDescription& d = *desc;
    // A fresh set per table, since the same key in two tables is no duplicate.
    std::set<std::string> keys;
    for (const auto& request : requests) {
      // If both are set the put wins, and a request with neither is skipped;
      // BatchWriteItemWithContext picks in the same order, so what is checked is what gets
      // written.
      const AttributeMap* key = request.PutRequest      ? &request.PutRequest->Item
                                : request.DeleteRequest ? &request.DeleteRequest->Key
                                                        : nullptr;
      if (!key) continue;
      // A put carries the whole item and may have more attributes than the key, but a delete must
      // name the key and no more: with two key attributes in the schema, a delete key of three is
      // refused.
      if (d.CheckKey(*key) || (request.DeleteRequest && key->size() != d.KeySchema.size()))
        return fail(InvalidBatch("The provided key element does not match the schema"));
      if (Error e = d.CheckKeyValues(*key)) return fail(e);
      auto where = d.Where(*key);
      if (!where.ok()) return fail(InvalidBatch("The provided key element does not match the schema"));
      // Built from the SQL arguments, so keys are compared as the database will get them. The
      // length before each text keeps the parts apart: ab, c gives 2:ab and 1:c, while a, bc gives
      // 1:a and 2:bc. A put and a delete of the same key count as duplicates too.
      std::string id;
      for (const Arg& a : where->args)
        id += std::to_string(static_cast<int>(a.kind)) + ':' + std::to_string(a.i) + ':' + std::to_string(a.s.size()) +
              ':' + a.s;
      if (!keys.insert(std::move(id)).second) return fail(InvalidBatch("Provided list of item keys contains duplicates"));
      if (request.PutRequest) {
        if (Error e = d.CheckIndexKeys(*key)) return fail(e);
        // Built only to learn whether the item can be stored; the result is dropped and put builds
        // it again.
        auto attrs = newAttributesMap(d.PartitionKey(), d.SortKey(), *key);
        // An AWS error passes through as it is; any other becomes a ValidationException with the
        // same message.
        if (!attrs.ok())
          return fail(awssdk::AsError(attrs.error()) ? attrs.error() : InvalidBatch(attrs.error().Message()));
      }
    }
  }
  // If every description came from the cache, no transaction was begun and there is nothing to
  // commit.
  return tx ? commit(tx) : Error();
}

// Each request is written and committed by itself, so the batch is not atomic: when one fails for
// good, the writes before it stay.
Result<sdk::BatchWriteItemOutput> DynamoDB::BatchWriteItemWithContext(const Context& ctx,
                                                                      const sdk::BatchWriteItemInput& in) {
  // A request that can never succeed fails the whole call before anything
  // is written: returned as unprocessed, a client would resend it forever.
  TARQO_RETURN_IF_ERROR(checkBatch(ctx, in));
  sdk::BatchWriteItemOutput out;
  for (const auto& [table, requests] : in.RequestItems) {
    for (const auto& request : requests) {
      Error err;
      if (request.PutRequest) {
        sdk::PutItemInput put;
        put.TableName = table;
        put.Item = request.PutRequest->Item;
        err = PutItemWithContext(ctx, put).error();
      } else if (request.DeleteRequest) {
        sdk::DeleteItemInput del;
        del.TableName = table;
        del.Key = request.DeleteRequest->Key;
        err = DeleteItemWithContext(ctx, del).error();
      }
      if (!err) continue;
      // Any other error ends the call at once, and the requests after this one are not tried.
      if (!LostToConcurrentWriters(err)) return err;
      // Only a lost race is worth resending; the others go on.
      log::Warning(ctx).Err(err).Msg(Sprintf("batch write to %s: a request is returned unprocessed", table));
      out.UnprocessedItems[table].push_back(request);
    }
  }
  return out;
}

Result<sdk::TransactWriteItemsOutput> DynamoDB::TransactWriteItems(const sdk::TransactWriteItemsInput& in) {
  return TransactWriteItemsWithContext(Background(), in);
}

// Runs the elements in one transaction, so that either all their writes are committed or none.
// Every put, update and delete sets its own savepoint in turn, which lets a failed one be undone
// without losing the transaction.
Result<sdk::TransactWriteItemsOutput> DynamoDB::TransactWriteItemsWithContext(const Context& ctx,
                                                                              const sdk::TransactWriteItemsInput& in) {
  sdk::TransactWriteItemsOutput out;
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto write = [&](const sdk::TransactWriteItem& t) -> Error {
    // An element with more than one operation runs them in this order, and the first failure skips
    // the rest of that element.
    if (t.ConditionCheck) TARQO_RETURN_IF_ERROR(conditionCheck(ctx, *t.ConditionCheck, tx));
    if (t.Put) {
      sdk::PutItemInput put;
      put.TableName = t.Put->TableName;
      put.Item = t.Put->Item;
      put.ConditionExpression = t.Put->ConditionExpression;
      put.ExpressionAttributeNames = t.Put->ExpressionAttributeNames;
      put.ExpressionAttributeValues = t.Put->ExpressionAttributeValues;
      put.ReturnValues = t.Put->ReturnValuesOnConditionCheckFailure;
      // No key lock is passed. A transaction would hold one stripe per item until its end, and two
      // that took theirs in opposite order would wait for each other forever.
      TARQO_RETURN_IF_ERROR(putItemWithContext(ctx, put, tx));
      // An empty entry for each write, listed under its table; a condition check adds none.
      out.ItemCollectionMetrics[put.TableName].emplace_back();
    }
    if (t.Update) {
      sdk::UpdateItemInput update;
      update.TableName = t.Update->TableName;
      update.Key = t.Update->Key;
      update.UpdateExpression = t.Update->UpdateExpression;
      update.ConditionExpression = t.Update->ConditionExpression;
      update.ExpressionAttributeNames = t.Update->ExpressionAttributeNames;
      update.ExpressionAttributeValues = t.Update->ExpressionAttributeValues;
      update.ReturnValues = t.Update->ReturnValuesOnConditionCheckFailure;
      TARQO_RETURN_IF_ERROR(updateItemWithContext(ctx, update, tx));
      out.ItemCollectionMetrics[update.TableName].emplace_back();
    }
    if (t.Delete) {
      sdk::DeleteItemInput del;
      del.TableName = t.Delete->TableName;
      del.Key = t.Delete->Key;
      del.ConditionExpression = t.Delete->ConditionExpression;
      del.ExpressionAttributeNames = t.Delete->ExpressionAttributeNames;
      del.ExpressionAttributeValues = t.Delete->ExpressionAttributeValues;
      del.ReturnValues = t.Delete->ReturnValuesOnConditionCheckFailure;
      TARQO_RETURN_IF_ERROR(deleteItemWithContext(ctx, del, tx));
      out.ItemCollectionMetrics[del.TableName].emplace_back();
    }
    return {};
  };
  // One reason per element, in order: a client reads them by position. The
  // elements after a failed condition are still tried, so that each one's
  // reason is known; any other failure ends the transaction at once.
  std::vector<sdk::CancellationReason> reasons(in.TransactItems.size(), sdk::CancellationReason{"None", {}, ""});
  bool cancelled = false;
  for (size_t i = 0; i < in.TransactItems.size(); i++) {
    Error err = write(in.TransactItems[i]);
    if (!err) continue;
    // After a failed condition the transaction is still usable: a write has gone back to its
    // savepoint, and a condition check wrote nothing. A write that ran out of tries is not such a
    // failure and ends everything here.
    if (!CheckForCode(err, {"ConditionalCheckFailedException"})) return rollback(ctx, tx, err);
    reasons[i].Code = "ConditionalCheckFailed";
    cancelled = true;
  }
  // The rollback also undoes the elements that succeeded, before and after the failed one. If the
  // second of three fails its condition, the codes are None, ConditionalCheckFailed, None, and no
  // item has changed.
  if (cancelled) return rollback(ctx, tx, sdk::NewTransactionCanceledException("", std::move(reasons)));
  TARQO_RETURN_IF_ERROR(commit(tx));
  return out;
}

}  // namespace tarqo::aws::dynamodb
