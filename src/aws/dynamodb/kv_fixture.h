// Test fixture: a fresh database of the program's throwaway cluster per
// test, the table service opened on it with the statements it sends
// recorded, and short constructors of values and requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws/common/urls.h"
#include "aws/dynamodb/dynamodb.h"
#include "awssdk/awserr.h"
#include "fakes/postgres.h"

namespace tarqo::aws::dynamodb::testing {

using AV = AttributeValue;

inline AV S(std::string s) { return AV::OfS(std::move(s)); }
inline AV N(std::string n) { return AV::OfN(std::move(n)); }
inline AV N(int64_t n) { return AV::OfN(std::to_string(n)); }

// The code of a cloud error, or "" for none or a plain error.
inline std::string Code(const Error& err) {
  auto info = awssdk::AsError(err);
  return info ? info->code : "";
}

// The entries of names and values whose placeholders the expression uses.
struct Placeholders {
  NameMap names;
  AttributeMap values;
};
inline Placeholders Used(const std::string& expression, const NameMap& names, const AttributeMap& values) {
  Placeholders out;
  for (const auto& [k, v] : names)
    if (expression.find(k) != std::string::npos) out.names.insert({k, v});
  for (const auto& [k, v] : values)
    if (expression.find(k) != std::string::npos) out.values.insert({k, v});
  return out;
}

class KVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = fakes::Postgres::Shared(&why);
    ASSERT_NE(pg_, nullptr) << why;
    url_ = pg_->NewDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name(), &why, databaseOptions_);
    ASSERT_FALSE(url_.empty()) << why;
    database_ = fakes::Postgres::DatabaseOf(url_);
    kv_ = Open();
    ASSERT_TRUE(kv_);
  }

  std::shared_ptr<DynamoDB> Open() {
    auto kv = NewImpl(ctx_, common::PostgresDialect(), url_, {}, urls_);
    EXPECT_TRUE(kv.ok()) << kv.error().Message();
    if (!kv.ok()) return nullptr;
    (*kv)->db()->SetStatementObserver([this](const std::string& text) {
      std::lock_guard l(mu_);
      statements_.push_back(text);
    });
    return *kv;
  }

  // The statements sent since the last call.
  std::vector<std::string> Statements() {
    std::lock_guard l(mu_);
    return std::exchange(statements_, {});
  }

  // A table with a partition key and, unless sortKey is empty, a sort key
  // (both of the given types).
  void MakeTable(const std::string& name, const std::string& pk, const std::string& pkType,
                 const std::string& sk = "", const std::string& skType = "") {
    sdk::CreateTableInput in;
    in.TableName = name;
    in.KeySchema.push_back({pk, "HASH"});
    in.AttributeDefinitions.push_back({pk, pkType});
    if (!sk.empty()) {
      in.KeySchema.push_back({sk, "RANGE"});
      in.AttributeDefinitions.push_back({sk, skType});
    }
    auto r = kv_->CreateTable(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  void Put(const std::string& table, AttributeMap item) {
    sdk::PutItemInput in;
    in.TableName = table;
    in.Item = std::move(item);
    auto r = kv_->PutItem(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  AttributeMap Get(const std::string& table, AttributeMap key) {
    sdk::GetItemInput in;
    in.TableName = table;
    in.Key = std::move(key);
    auto r = kv_->GetItem(in);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->Item : AttributeMap();
  }

  std::string Exec(const std::string& sql) { return pg_->Exec(database_, sql); }

  // How the test's database is made (fakes::Postgres::kIcuDatabase, say).
  std::string databaseOptions_;
  Context ctx_ = Background();
  fakes::Postgres* pg_ = nullptr;
  std::string url_, database_;
  std::shared_ptr<common::URLChannel> urls_ = std::make_shared<common::URLChannel>();
  std::shared_ptr<DynamoDB> kv_;
  std::mutex mu_;
  std::vector<std::string> statements_;
};

}  // namespace tarqo::aws::dynamodb::testing
