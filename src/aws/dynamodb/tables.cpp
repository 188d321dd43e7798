// Opening the emulation, the catalogue, the description cache and the table
// operations.
#include <algorithm>
#include <set>

#include "aws/dynamodb/dynamodb.h"
#include "aws/errors/errors.h"
#include "aws/mapping/mapping.h"
#include "awssdk/awserr.h"
#include "log/log.h"
#include "utils/ferrors/ferrors.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::aws::dynamodb {

using errors::WrapAsInternal;

namespace {

// Bounds how late a change made by another process is seen, since a description is served from
// memory for this long before its row is read again.
constexpr Duration kSchemaValidity = 15 * Minute;

// The one answer of the operations that have no implementation here; the tests compare its text.
Error NotSupported() { return Error::New("method is not supported by this implementation"); }

std::vector<KeySchemaElement> Keys(const std::vector<sdk::KeySchemaElement>& ks) {
  std::vector<KeySchemaElement> out;
  out.reserve(ks.size());
  for (const auto& k : ks) out.push_back({k.AttributeName, k.KeyType});
  return out;
}

// An absent projection and one with an empty type both become KEYS_ONLY, so an index description
// built from the result has a type to store and to show.
Projection ProjectionOf(const std::optional<sdk::Projection>& p) {
  Projection out;
  if (p) out = {p->NonKeyAttributes, p->ProjectionType};
  if (out.ProjectionType.empty()) out.ProjectionType = "KEYS_ONLY";
  return out;
}

// Absent throughput stays absent, while a given one with a missing count reads that count as 0:
// read 5 with write unset becomes {5, 0}.
std::optional<ProvisionedThroughput> ThroughputOf(const std::optional<sdk::ProvisionedThroughput>& t) {
  if (!t) return std::nullopt;
  return ProvisionedThroughput{t->ReadCapacityUnits.value_or(0), t->WriteCapacityUnits.value_or(0)};
}

// Gives the SQL name besides the index name, because two different pairs can share one: table abx
// with index c_d_e and table abx_c with index d_e both become GSI_T_abx_c_d_e.
std::string IndexTaken(const std::string& table, const std::string& index) {
  return Sprintf("Index %s of table %s cannot be created: its SQL name %s is taken by an index of another table", index,
                 table, IndexSQLName(table, index));
}

// A DDL failure because the name is taken (two names that meet in SQL) as
// "ResourceInUseException" with the message; other failures unchanged.
Error NameTaken(const Error& err, const std::string& message) {
  const common::PgError* pg = As<common::PgError>(err);
  // 42P07 is PostgreSQL's duplicate_table, which it also raises for an index name in use. 23505 is
  // unique_violation, which can come from its system catalogues when two transactions create the
  // same name at once.
  if (pg && (pg->code == "42P07" || pg->code == "23505")) return awssdk::NewError("ResourceInUseException", message);
  return err;
}

// Brings the tables made before the current layout up to date: text keys
// and their indexes in byte order, and binary index keys that hold the
// bytes (they held the base64 text). Each table's indexes are rebuilt
// without blocking its users and swapped in while its catalogue row is
// locked, so that a table changed or deleted meanwhile is left alone.
Error UpgradeTables(const Context& ctx, common::SchemaLock& lock, const common::Dialect& dialect) {
  // A NULL column is passed on as no value and not as empty text, so that DecodeDescription can
  // tell the two apart.
  auto descriptionOf = [](const common::Rows& rows, size_t row, int col) {
    std::optional<std::string_view> column;
    if (!rows.IsNull(row, col)) column = rows.Text(row, col);
    return DecodeDescription(column);
  };
  using Wanted = std::vector<common::WantedIndex>;
  TARQO_ASSIGN_OR_RETURN(common::Rows tables, lock.Exec("SELECT NAME, DESCRIPTION FROM SCHEMA"));
  for (size_t i = 0; i < tables.Size(); i++) {
    const std::string name(tables.Text(i, 0));
    auto desc = descriptionOf(tables, i, 1);
    // A description that cannot be decoded and one whose indexes cannot be derived end in the same
    // Result, so one check handles both. That table is logged and skipped, and the others are
    // still upgraded.
    auto wanted = desc.ok() ? desc->WantedIndexes(dialect) : Result<Wanted>(desc.error());
    if (!wanted.ok()) {
      log::Warning(ctx).Err(wanted.error()).Msg(
          Sprintf("table %s: its description cannot be read, its indexes are not checked", name));
      continue;
    }
    // Tells whether the table is still the one that wanted was computed for: false when its row is
    // gone or its indexes now come out differently. FOR SHARE holds off a concurrent UPDATE or
    // DELETE of the row until the transaction ends, so the answer stays true during the swap.
    auto unchanged = [&](common::SchemaLock& l) -> Result<bool> {
      TARQO_ASSIGN_OR_RETURN(common::Rows now,
                             l.Exec("SELECT DESCRIPTION FROM SCHEMA WHERE NAME = $1 FOR SHARE", {name}));
      if (now.Size() == 0) return false;
      TARQO_ASSIGN_OR_RETURN(TableDescription current, descriptionOf(now, 0, 0));
      TARQO_ASSIGN_OR_RETURN(Wanted indexes, current.WantedIndexes(dialect));
      return indexes == *wanted;
    };
    // Unlike an unreadable description, an error here ends the loop and makes NewImpl fail.
    TARQO_RETURN_IF_ERROR(common::UpgradeTable(ctx, lock, sqlTable(name), *wanted, desc->TextKeyColumns(), unchanged));
  }
  return {};
}

}  // namespace

// A default Loaded marks an entry whose description was never read. The end is exclusive: loaded
// at 10:00:00, an entry is valid at 10:14:59 and no longer at 10:15:00. Callers hold the entry's
// mu.
bool cachedTableDescription::Valid(const Time& now) const {
  return Loaded != Time() && (Loaded + kSchemaValidity).After(now);
}

// Connects, takes the set-up lock and then drops, creates and upgrades under it, so that processes
// starting together do not change the tables at the same time. A failing step returns its error
// and no object.
Result<std::shared_ptr<DynamoDB>> NewImpl(const Context& ctx, std::shared_ptr<const common::Dialect> dialect,
                                          const std::string& url, const std::vector<std::string>& drop,
                                          std::shared_ptr<common::URLChannel> urls) {
  auto db = common::DB::NewDB(ctx, dialect, url, std::move(urls));
  if (!db.ok()) return WrapAsInternal(db.error());
  std::shared_ptr<DynamoDB> impl(new DynamoDB(*db, dialect));
  // Released on every path: the lock ends with its connection.
  auto lock = common::SchemaLock::Take(ctx, *(*db)->SqlDb(), kSetUpLock, "the key-value tables");
  if (!lock.ok()) return WrapAsInternal(lock.error());
  // The names go into the statement as they stand, so they must be SQL names such as T_kept and
  // not table names such as kept. One name is enough to drop the catalogue as well, and with it
  // the rows of tables that are not listed; an empty list drops nothing.
  for (const auto& table : drop) {
    for (const std::string& text : {"DROP TABLE IF EXISTS " + table, std::string("DROP TABLE IF EXISTS SCHEMA")}) {
      auto r = (*lock)->Exec(text);
      if (!r.ok()) return WrapAsInternal(r.error());
    }
  }
  // Has to follow the drops, which may have removed the catalogue, and to precede UpgradeTables,
  // which reads it.
  auto r = (*lock)->Exec(Sprintf(kCreateSchema, dialect->ColumnType(common::ColumnKind::Json)));
  if (!r.ok()) return WrapAsInternal(r.error());
  if (Error e = UpgradeTables(ctx, **lock, *dialect)) return WrapAsInternal(e);
  return impl;
}

// Ends tx and gives back the error for the caller to return. An AWS error such as
// ResourceNotFoundException keeps its code, while a plain one becomes InternalError with itself as
// the cause. If the rollback fails too, that failure is returned and err is only logged.
Error DynamoDB::rollback(const Context& ctx, const TxPtr& tx, const Error& err) {
  if (Error e = tx->Rollback()) {
    log::Warningf(ctx, "Rollback failed for: %v", err);
    return WrapAsInternal(e);
  }
  return WrapAsInternal(err);
}

Error DynamoDB::commit(const TxPtr& tx) { return WrapAsInternal(tx->Commit()); }

// Serves the catalogue statements, whose values travel as $1 and $2. DDL carries names in its text
// and goes through db_->Exec instead. An error leaves tx open, so the caller must roll back.
Result<common::Rows> DynamoDB::exec(const Context& ctx, const TxPtr& tx, const std::string& text,
                                    const common::Args& args) {
  TARQO_ASSIGN_OR_RETURN(auto stmt, db_->PrepareText(ctx, tx, text));
  return stmt->Exec(ctx, args);
}

// With lock set, and a dialect that has row locks, the row stays locked until tx ends, so that two
// changes of one table run one after the other. A missing row is ResourceNotFoundException; ending
// tx is left to the caller.
Result<TableDescription> DynamoDB::schema(const Context& ctx, const TxPtr& tx, const std::string& table, bool lock) {
  std::string text = "SELECT DESCRIPTION FROM SCHEMA WHERE NAME = $1";
  if (lock && dialect_->HasRowLocks()) text += " FOR UPDATE";
  TARQO_ASSIGN_OR_RETURN(common::Rows rows, exec(ctx, tx, text, {table}));
  if (rows.Size() == 0) return awssdk::NewError("ResourceNotFoundException", "");
  std::optional<std::string_view> column;
  if (!rows.IsNull(0, 0)) column = rows.Text(0, 0);
  return DecodeDescription(column);
}

// Two locks keep the loads of different tables apart: mu_ guards the map and is held just to find
// or add the entry, while entry->mu is held during the database read. A slow read delays requests
// for the same table, which then share its result, but not those for other tables.
Result<std::shared_ptr<const TableDescription>> DynamoDB::cachedSchema(const Context& ctx, const TxPtr& tx,
                                                                       const std::string& table) {
  std::shared_ptr<cachedTableDescription> entry;
  {
    std::lock_guard l(mu_);
    auto& slot = schemas_[table];
    if (!slot) slot = std::make_shared<cachedTableDescription>();
    // A reference of its own, because resetSchema may erase the slot meanwhile. A description
    // loaded into an erased entry still serves this call, but later calls do not find it.
    entry = slot;
  }
  std::lock_guard l(entry->mu);
  // Taken before the read, so that the time spent reading counts towards the entry's age.
  Time now = now_();
  if (entry->Valid(now)) return entry->Description;
  // A failed read leaves Loaded as it was, so the entry stays invalid and the next call tries
  // again.
  TARQO_ASSIGN_OR_RETURN(TableDescription desc, schema(ctx, tx, table, false));
  entry->Description = std::make_shared<const TableDescription>(std::move(desc));
  entry->Loaded = now;
  return entry->Description;
}

// Looks in the cache alone and needs no transaction. nullptr means that no valid description is
// held, not that the table is missing. It waits if cachedSchema is just loading the same table.
std::shared_ptr<const TableDescription> DynamoDB::validSchema(const std::string& table) {
  std::shared_ptr<cachedTableDescription> entry;
  {
    std::lock_guard l(mu_);
    auto it = schemas_.find(table);
    if (it == schemas_.end()) return nullptr;
    entry = it->second;
  }
  std::lock_guard l(entry->mu);
  return entry->Valid(now_()) ? entry->Description : nullptr;
}

// Erases the slot without touching the entry, so it need not wait for a load that holds entry->mu.
// Descriptions already handed out live on through their shared_ptr.
void DynamoDB::resetSchema(const std::string& table) {
  std::lock_guard l(mu_);
  schemas_.erase(table);
}

// Checks the index against desc, adds it there and returns its statement without running it; the
// caller stores desc and runs the statement in one transaction. The definitions of the key
// attributes must be in desc beforehand. On an error desc is unchanged.
Result<std::string> DynamoDB::CreateGSI(TableDescription& desc, const std::string& name,
                                        const std::vector<KeySchemaElement>& keys, const Projection& projection) {
  TARQO_RETURN_IF_ERROR(CheckIndexName(desc.Name, name));
  if (desc.GlobalSecondaryIndexes.count(name))
    return awssdk::NewError("ResourceInUseException", Sprintf("Index '%s' already exists", name));
  int partitionKeys = 0;
  for (const auto& k : keys) {
    TARQO_RETURN_IF_ERROR(CheckKeyAttributeName(k.AttributeName));
    if (!desc.AttributeDefinitions.count(k.AttributeName))
      return awssdk::NewError("ResourceInUseException",
                              Sprintf("Index %s primary key missing attribute '%s'", name, k.AttributeName));
    // The count must come out as exactly 1: {owner HASH, total HASH} gives 2 and an index with
    // just a RANGE key gives 0, and both are refused.
    if (k.KeyType == "HASH") partitionKeys++;
  }
  if (partitionKeys != 1)
    return awssdk::NewError("ResourceInUseException", Sprintf("Index %s doesn't have one partition key", name));
  GlobalSecondaryIndexDescription gsi{name, keys, projection, std::nullopt};
  if (gsi.Projection.ProjectionType.empty()) gsi.Projection.ProjectionType = "KEYS_ONLY";
  // Built while gsi is still whole, since the next line moves it into desc.
  TARQO_ASSIGN_OR_RETURN(std::string statement, desc.IndexStatement(gsi, *dialect_));
  desc.GlobalSecondaryIndexes[name] = std::move(gsi);
  return statement;
}

Result<sdk::CreateTableOutput> DynamoDB::CreateTable(const sdk::CreateTableInput& in) {
  return CreateTableWithContext(Background(), in);
}

// Checks the names and key types first, then writes the catalogue row, the table and its indexes
// in one transaction. A refusal at a later step takes back the earlier ones, which relies on the
// database undoing DDL on rollback, as PostgreSQL does.
Result<sdk::CreateTableOutput> DynamoDB::CreateTableWithContext(const Context& ctx,
                                                                const sdk::CreateTableInput& request) {
  TARQO_RETURN_IF_ERROR(request.Validate());
  TARQO_RETURN_IF_ERROR(CheckTableName(request.TableName));
  sdk::CreateTableInput in = request;
  std::string pk = PartitionKeyOf(Keys(in.KeySchema));
  std::string sk = SortKeyOf(Keys(in.KeySchema));
  // Column types by the (last) definition of each key attribute; a key
  // without a definition gets none and the database refuses the table.
  std::map<std::string, std::string> columnTypes;
  for (const auto& k : in.KeySchema) {
    // The attribute name becomes part of a column name in the DDL text, so it is checked before
    // any SQL is built.
    TARQO_RETURN_IF_ERROR(CheckKeyAttributeName(k.AttributeName));
    if (k.KeyType != "HASH" && k.KeyType != "RANGE") return awssdk::NewError("InternalError", "Invalid key");
    const sdk::AttributeDefinition* def = nullptr;
    for (const auto& d : in.AttributeDefinitions)
      if (d.AttributeName == k.AttributeName) def = &d;
    if (!def) continue;
    if (def->AttributeType == "S") {
      // The collation is part of the type, so that comparing and sorting the key follow its bytes
      // and not the database's locale. On PostgreSQL a text partition key becomes VARCHAR(2048)
      // COLLATE "C".
      columnTypes[k.AttributeName] = Sprintf("VARCHAR(%d)%s", k.KeyType == "HASH" ? 2048 : 1024, common::kByteOrder);
    } else if (def->AttributeType == "N") {
      // Compares by value, so 9 sorts before 10, which text would put the other way round.
      columnTypes[k.AttributeName] = "BIGINT";
    } else if (def->AttributeType == "B") {
      columnTypes[k.AttributeName] = dialect_->ColumnType(common::ColumnKind::Bytes);
    } else {
      return awssdk::NewError("InternalError", "Invalid key");
    }
  }
  // From here on local indexes are treated as global ones: they pass the same checks, and the
  // answer lists them as global.
  for (const auto& l : in.LocalSecondaryIndexes)
    in.GlobalSecondaryIndexes.push_back({l.IndexName, l.KeySchema, l.Projection, std::nullopt});
  in.LocalSecondaryIndexes.clear();

  // After this line a way out has to pass through rollback or commit.
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  TableDescription desc;
  desc.Name = in.TableName;
  desc.KeySchema = Keys(in.KeySchema);
  for (const auto& d : in.AttributeDefinitions) desc.AttributeDefinitions[d.AttributeName] = {d.AttributeName, d.AttributeType};
  // The map holds one entry per name, so a repeated index name goes unnoticed here. CreateGSI
  // refuses the second one below, and the rollback removes the row again.
  for (const auto& g : in.GlobalSecondaryIndexes)
    desc.GlobalSecondaryIndexes[g.IndexName] = {g.IndexName, Keys(g.KeySchema), ProjectionOf(g.Projection),
                                               ThroughputOf(g.ProvisionedThroughput)};
  desc.ProvisionedThroughput = ThroughputOf(in.ProvisionedThroughput);
  desc.BillingMode = in.BillingMode.empty() ? "PROVISIONED" : in.BillingMode;

  auto encoded = EncodeDescription(desc);
  if (!encoded.ok()) return rollback(ctx, tx, encoded.error());
  // Names that differ only in letter case or in "-" against "_" share one
  // SQL table: the second of them is taken.
  auto meets = exec(ctx, tx,
                    "SELECT NAME FROM SCHEMA WHERE NAME <> $1 AND LOWER(REPLACE(NAME, '-', '_')) = "
                    "LOWER(REPLACE($1, '-', '_'))",
                    {in.TableName});
  if (!meets.ok()) return rollback(ctx, tx, meets.error());
  // or-ders and or_ders both fold to or_ders. The exact name is excluded from the query and left
  // to the insert below. A table that another transaction is still creating is not visible here;
  // its name then collides in the DDL, where NameTaken answers.
  if (meets->Size() > 0)
    return rollback(ctx, tx,
                    awssdk::NewError("ResourceInUseException",
                                     Sprintf("Table %s cannot be created: its name meets that of table %s, "
                                             "which differs only in letter case or in '-' against '_'",
                                             in.TableName, meets->Text(0, 0))));
  // On PostgreSQL the prefix is empty and the suffix is ON CONFLICT (NAME) DO NOTHING, so an
  // existing name shows as zero affected rows and not as a database error.
  auto [prefix, suffix] = dialect_->InsertDoNothingConflict({"NAME"});
  auto inserted = exec(ctx, tx, Sprintf("INSERT %sINTO SCHEMA(NAME, DESCRIPTION) VALUES($1, $2)%s", prefix, suffix),
                       {in.TableName, *encoded});
  if (!inserted.ok()) return rollback(ctx, tx, inserted.error());
  if (inserted->RowsAffected() == 0) return rollback(ctx, tx, awssdk::NewError("ResourceInUseException", ""));

  std::string table = sqlTable(in.TableName);
  std::vector<std::string> ddl;
  // The table order-items with the keys id and seq becomes T_order_items with the columns P_id,
  // S_seq and ATTRIBUTES. The prefixes keep a key attribute called attributes from clashing with
  // the last column.
  std::string create = Sprintf("CREATE TABLE %s(%s %s, ", table, "P_" + pk, columnTypes[pk]);
  if (!sk.empty()) create += Sprintf("%s %s, ", "S_" + sk, columnTypes[sk]);
  create += Sprintf("ATTRIBUTES %s)", dialect_->ColumnType(common::ColumnKind::Json));
  ddl.push_back(create);
  ddl.push_back(desc.PrimaryIndexStatement());
  // Runs in step with ddl: taken[i] is the message for a name collision in ddl[i]. A statement
  // added to one list needs its message at the same place in the other.
  std::vector<std::string> taken{
      Sprintf("Table %s cannot be created: its SQL name %s is taken", in.TableName, table),
      Sprintf("Table %s cannot be created: its SQL index name %s is taken", in.TableName, "PI_" + table)};
  // Emptied because CreateGSI adds the indexes again one by one and would otherwise refuse them as
  // already existing.
  desc.GlobalSecondaryIndexes.clear();
  for (const auto& g : in.GlobalSecondaryIndexes) {
    auto stmt = CreateGSI(desc, g.IndexName, Keys(g.KeySchema), ProjectionOf(g.Projection));
    if (!stmt.ok()) return rollback(ctx, tx, stmt.error());
    ddl.push_back(std::move(*stmt));
    taken.push_back(IndexTaken(in.TableName, g.IndexName));
  }
  for (size_t i = 0; i < ddl.size(); i++) {
    // Runs on Background(), so the DDL does not depend on the caller's ctx.
    auto r = db_->Exec(Background(), tx, ddl[i]);
    if (!r.ok()) return rollback(ctx, tx, NameTaken(r.error(), taken[i]));
  }
  TARQO_RETURN_IF_ERROR(commit(tx));
  return sdk::CreateTableOutput{desc.DynamoDB()};
}

// Meant for set-up code that cannot go on without the table: an error, even that the table exists
// already, ends the process. The mapped Name replaces the TableName in the definition, and
// returning *this lets calls be chained.
DynamoDB& DynamoDB::MustCreateTable(const Context& ctx, const Table& table) {
  sdk::CreateTableInput in = table.Definition;
  in.TableName = mapping::TableName(table.Name);
  auto r = CreateTableWithContext(ctx, in);
  if (!r.ok()) log::Fatal(ctx).Err(r.error()).Msg(Sprintf("unable to create table %s", in.TableName));
  return *this;
}

Result<sdk::DescribeTableOutput> DynamoDB::DescribeTable(const sdk::DescribeTableInput& in) {
  return DescribeTableWithContext(Background(), in);
}

// Reads the catalogue row and not the cache, so a change committed by another process shows at
// once.
Result<sdk::DescribeTableOutput> DynamoDB::DescribeTableWithContext(const Context& ctx,
                                                                    const sdk::DescribeTableInput& in) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto desc = schema(ctx, tx, in.TableName, false);
  if (!desc.ok()) return rollback(ctx, tx, desc.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  return sdk::DescribeTableOutput{desc->DynamoDB()};
}

Result<sdk::UpdateTableOutput> DynamoDB::UpdateTable(const sdk::UpdateTableInput& in) {
  return UpdateTableWithContext(Background(), in);
}

// Edits the decoded description first and touches the database afterwards: row, dropped indexes,
// new indexes, all in one transaction. The row is read with a lock, so that concurrent updates do
// not overwrite one another.
Result<sdk::UpdateTableOutput> DynamoDB::UpdateTableWithContext(const Context& ctx, const sdk::UpdateTableInput& in) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto fail = [&](const Error& e) { return rollback(ctx, tx, e); };
  auto read = schema(ctx, tx, in.TableName, true);
  if (!read.ok()) return fail(read.error());
  TableDescription desc = std::move(*read);

  std::vector<std::string> drops, creates, createdNames;
  // This pass takes the deletions wherever they stand in the list, so that one request can drop an
  // index and create another under the same name. An entry with just an Update is accepted and
  // changes nothing.
  for (const auto& u : in.GlobalSecondaryIndexUpdates) {
    if (u.Delete) {
      if (!desc.GlobalSecondaryIndexes.erase(u.Delete->IndexName))
        return fail(awssdk::NewError("ResourceNotFoundException", "Invalid index"));
      drops.push_back(Sprintf("DROP INDEX %s", IndexSQLName(desc.Name, u.Delete->IndexName)));
    } else if (!u.Update && !u.Create) {
      return fail(Error::New("Illegal GSI update"));
    }
  }
  if (!in.AttributeDefinitions.empty()) {
    // The definitions sent are added to the stored ones, so a request need not repeat those.
    auto merged = desc.AttributeDefinitions;
    for (const auto& d : in.AttributeDefinitions) merged[d.AttributeName] = {d.AttributeName, d.AttributeType};
    for (const auto& key : {desc.PartitionKey(), desc.SortKey()})
      if (!key.empty() && !merged.count(key))
        return fail(awssdk::NewError("ResourceInUseException", "Primary key attribute missing"));
    // Columns and index expressions were made for the old type, so turning seq from N into S, for
    // instance, is refused.
    for (const auto& [name, before] : desc.AttributeDefinitions)
      if (merged[name].AttributeType != before.AttributeType)
        return fail(awssdk::NewError("ResourceInUseException", "Attribute type changed"));
    desc.AttributeDefinitions = std::move(merged);
  }
  // Comes after the merge because CreateGSI looks the key attributes up in desc, where those sent
  // with this request must already be.
  for (const auto& u : in.GlobalSecondaryIndexUpdates) {
    if (u.Create) {
      auto stmt = CreateGSI(desc, u.Create->IndexName, Keys(u.Create->KeySchema), ProjectionOf(u.Create->Projection));
      if (!stmt.ok()) return fail(stmt.error());
      creates.push_back(std::move(*stmt));
      createdNames.push_back(u.Create->IndexName);
    } else if (!u.Update && !u.Delete) {
      return fail(Error::New("Illegal GSI update"));
    }
  }
  if (!in.BillingMode.empty()) desc.BillingMode = in.BillingMode;
  // Keeps the definitions that some key still uses. Deleting an index on owner and total from a
  // table keyed by id and seq leaves id and seq; a newly sent definition that no key uses goes the
  // same way.
  std::set<std::string> used;
  for (const auto& k : desc.KeySchema) used.insert(k.AttributeName);
  for (const auto& [name, gsi] : desc.GlobalSecondaryIndexes)
    for (const auto& k : gsi.KeySchema) used.insert(k.AttributeName);
  std::erase_if(desc.AttributeDefinitions, [&](const auto& d) { return !used.count(d.first); });

  auto encoded = EncodeDescription(desc);
  if (!encoded.ok()) return fail(encoded.error());
  auto updated = exec(ctx, tx, "UPDATE SCHEMA SET DESCRIPTION = $1 WHERE NAME = $2", {*encoded, in.TableName});
  if (!updated.ok()) return fail(updated.error());
  // The row was found above in the same transaction, so a count other than 1 means that the
  // catalogue is not as assumed, and the change is undone.
  if (updated->RowsAffected() != 1) return fail(Errorf("Schema corruption (%d)", updated->RowsAffected()));
  for (const auto& text : drops) {
    auto r = db_->Exec(Background(), tx, text);
    if (!r.ok()) return fail(r.error());
  }
  for (size_t i = 0; i < creates.size(); i++) {
    auto r = db_->Exec(Background(), tx, creates[i]);
    if (!r.ok()) return fail(NameTaken(r.error(), IndexTaken(in.TableName, createdNames[i])));
  }
  TARQO_RETURN_IF_ERROR(commit(tx));
  // Has to follow the commit: after an earlier reset another request could load the old row again
  // and keep it for up to 15 minutes. Other processes keep their own entries until those expire.
  resetSchema(in.TableName);
  return sdk::UpdateTableOutput{desc.DynamoDB()};
}

Result<sdk::DeleteTableOutput> DynamoDB::DeleteTable(const sdk::DeleteTableInput& in) {
  return DeleteTableWithContext(Background(), in);
}

// The description is read before the row is deleted because the answer is built from it.
Result<sdk::DeleteTableOutput> DynamoDB::DeleteTableWithContext(const Context& ctx, const sdk::DeleteTableInput& in) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckTableName(in.TableName));
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto desc = schema(ctx, tx, in.TableName, true);
  if (!desc.ok()) return rollback(ctx, tx, desc.error());
  auto deleted = exec(ctx, tx, "DELETE FROM SCHEMA WHERE NAME = $1", {in.TableName});
  if (!deleted.ok()) return rollback(ctx, tx, deleted.error());
  if (deleted->RowsAffected() != 1)
    return rollback(ctx, tx, Errorf("Schema corruption (%d)", deleted->RowsAffected()));
  // The table's indexes go with it. IF EXISTS lets a catalogue row be deleted even when its table
  // is already gone.
  auto dropped = db_->Exec(Background(), tx, Sprintf("DROP TABLE IF EXISTS %s", sqlTable(in.TableName)));
  if (!dropped.ok()) return rollback(ctx, tx, dropped.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  // Otherwise item operations would go on using the description of a dropped table until the entry
  // expires.
  resetSchema(in.TableName);
  return sdk::DeleteTableOutput{desc->DynamoDB()};
}

Result<sdk::ListTablesOutput> DynamoDB::ListTables(const sdk::ListTablesInput&) { return NotSupported(); }

Error DynamoDB::ListTablesPages(const sdk::ListTablesInput& in, const sdk::ListTablesPageFn& fn) {
  return ListTablesPagesWithContext(Background(), in, fn);
}

// Delivers the names as a single page: on success fn is called once, with its second argument
// true, and its return value is not used. One description that cannot be decoded fails the whole
// listing.
Error DynamoDB::ListTablesPagesWithContext(const Context& ctx, const sdk::ListTablesInput& in,
                                           const sdk::ListTablesPageFn& fn) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_ASSIGN_OR_RETURN(TxPtr tx, db_->BeginAndReopenOnError(ctx));
  auto rows = exec(ctx, tx, "SELECT DESCRIPTION FROM SCHEMA", {});
  if (!rows.ok()) return rollback(ctx, tx, rows.error());
  sdk::ListTablesOutput out;
  for (size_t i = 0; i < rows->Size(); i++) {
    std::optional<std::string_view> column;
    if (!rows->IsNull(i, 0)) column = rows->Text(i, 0);
    auto desc = DecodeDescription(column);
    if (!desc.ok()) return rollback(ctx, tx, desc.error());
    out.TableNames.push_back(desc->Name);
  }
  // Sorted here by bytes, so capitals come first, as in Alpha, beta, zeta, whatever collation the
  // database has.
  std::sort(out.TableNames.begin(), out.TableNames.end());
  // Committed before fn is called, so that the callback runs without this transaction open.
  TARQO_RETURN_IF_ERROR(commit(tx));
  fn(out, true);
  return {};
}

Result<sdk::ListTagsOfResourceOutput> DynamoDB::ListTagsOfResource(const sdk::ListTagsOfResourceInput&) {
  sdk::ListTagsOfResourceOutput out;
  // Makes the list present but empty, so a caller that dereferences Tags finds no tags and not a
  // missing value.
  out.Tags.emplace();
  return out;
}

// Reports success without storing anything, so the tags do not come back from ListTagsOfResource.
Result<sdk::TagResourceOutput> DynamoDB::TagResource(const sdk::TagResourceInput&) { return sdk::TagResourceOutput{}; }

Result<sdk::UntagResourceOutput> DynamoDB::UntagResource(const sdk::UntagResourceInput&) { return NotSupported(); }

Result<sdk::DescribeTimeToLiveOutput> DynamoDB::DescribeTimeToLiveWithContext(const Context&,
                                                                              const sdk::DescribeTimeToLiveInput&) {
  return NotSupported();
}

Result<sdk::UpdateTimeToLiveOutput> DynamoDB::UpdateTimeToLiveWithContext(const Context&,
                                                                          const sdk::UpdateTimeToLiveInput&) {
  return NotSupported();
}

Result<sdk::TransactGetItemsOutput> DynamoDB::TransactGetItemsWithContext(const Context&,
                                                                          const sdk::TransactGetItemsInput&) {
  return NotSupported();
}

}  // namespace tarqo::aws::dynamodb
