/*
 * Each of the four requests is built on the first call of its function and held through a
 * function-local static pointer, so concurrent first callers still get one object. The objects are
 * never deleted, which keeps the returned references valid even while the process shuts down. Init
 * calls every builder, so the work is done before the stores ask for a definition.
 */
#include "security/tables/tables.h"

namespace tarqo::tables {
namespace {

AttributeDefinition S(const char* name) { return {name, "S"}; }

}  // namespace

const std::vector<Tag>& CommonTags() { return aws::tags::TenantDataTags(); }

const CreateTableInput& SecretsTable() {
  static const auto* t = new CreateTableInput{
      {S("tenant"), S("id")},
      "PROVISIONED",
      {{"tenant", "HASH"}, {"id", "RANGE"}},
      ProvisionedThroughput{500, 100},
      {},
      CommonTags(),
  };
  return *t;
}

const CreateTableInput& TokenIDsTable() {
  static const auto* t = new CreateTableInput{
      {S("id")}, "PAY_PER_REQUEST", {{"id", "HASH"}}, std::nullopt, {}, CommonTags(),
  };
  return *t;
}

const CreateTableInput& KeysTable() {
  static const auto* t = new CreateTableInput{
      {S("tenant")}, "PAY_PER_REQUEST", {{"tenant", "HASH"}}, std::nullopt, {}, CommonTags(),
  };
  return *t;
}

// The index turns the key round: the table needs a tenant first, while UsersIndex finds an id
// without knowing its tenant.
const CreateTableInput& TokensTable() {
  static const auto* t = new CreateTableInput{
      {S("tenant"), S("id")},
      "PROVISIONED",
      {{"tenant", "HASH"}, {"id", "RANGE"}},
      ProvisionedThroughput{1000, 500},
      {GlobalSecondaryIndex{"UsersIndex", {{"id", "HASH"}, {"tenant", "RANGE"}}, Projection{"ALL"},
                            ProvisionedThroughput{30, 30}}},
      CommonTags(),
  };
  return *t;
}

void Init() {
  (void)SecretsTable();
  (void)TokenIDsTable();
  (void)KeysTable();
  (void)TokensTable();
}

}  // namespace tarqo::tables
