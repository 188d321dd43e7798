// Test fixture: a fresh database of the program's throwaway cluster per
// test with the object storage opened on it, and short forms of the calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/common/urls.h"
#include "aws/s3/s3.h"
#include "awssdk/awserr.h"
#include "utils/testing/scoped_env.h"
#include "fakes/postgres.h"

namespace tarqo::aws::s3::testing {

// The code of a cloud error, or "" for none or a plain error.
inline std::string Code(const Error& err) {
  auto info = awssdk::AsError(err);
  return info ? info->code : "";
}
inline std::string Message(const Error& err) {
  auto info = awssdk::AsError(err);
  return info ? info->message : err.Message();
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = fakes::Postgres::Shared(&why);
    ASSERT_NE(pg_, nullptr) << why;
    url_ = pg_->NewDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name(), &why, databaseOptions_);
    ASSERT_FALSE(url_.empty()) << why;
    database_ = fakes::Postgres::DatabaseOf(url_);
    s3_ = Open();
    ASSERT_TRUE(s3_);
  }

  std::shared_ptr<S3> Open(bool drop = false) {
    auto s = NewImpl(ctx_, common::PostgresDialect(), url_, drop, urls_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  Error Put(const std::string& key, std::string body, const std::string& bucket = "b") {
    sdk::PutObjectInput in;
    in.Bucket = bucket;
    in.Key = key;
    in.Body = nethttp::NewBytesReader(std::move(body));
    auto r = s3_->PutObject(in);
    return r.ok() ? Error() : r.error();
  }

  struct Got {
    std::string body;
    sdk::GetObjectOutput out;
  };
  Result<Got> Get(const std::string& key, std::optional<std::string> range = std::nullopt,
                  const std::string& bucket = "b") {
    sdk::GetObjectInput in;
    in.Bucket = bucket;
    in.Key = key;
    in.Range = std::move(range);
    TARQO_ASSIGN_OR_RETURN(sdk::GetObjectOutput out, s3_->GetObject(in));
    nethttp::ReadAllResult all = nethttp::ReadAll(*out.Body);
    if (all.err) return all.err;
    return Got{std::move(all.data), std::move(out)};
  }
  // The body of the key, or the error's code and message.
  std::string Body(const std::string& key, std::optional<std::string> range = std::nullopt) {
    auto g = Get(key, std::move(range));
    return g.ok() ? g->body : "error " + Code(g.error()) + ": " + Message(g.error());
  }

  std::string NewUpload(const std::string& key) {
    sdk::CreateMultipartUploadInput in;
    in.Bucket = "b";
    in.Key = key;
    auto r = s3_->CreateMultipartUpload(in);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->UploadId : "";
  }
  Error UploadPart(const std::string& key, const std::string& upload, int64_t part, std::string body) {
    sdk::UploadPartInput in;
    in.Bucket = "b";
    in.Key = key;
    in.UploadId = upload;
    in.PartNumber = part;
    in.Body = nethttp::NewBytesReader(std::move(body));
    auto r = s3_->UploadPart(in);
    return r.ok() ? Error() : r.error();
  }
  // Completes with the list of parts 1 to listed.
  Error Complete(const std::string& key, const std::string& upload, size_t listed,
                 const std::shared_ptr<S3>& on = nullptr) {
    std::vector<int64_t> parts;
    for (size_t i = 0; i < listed; i++) parts.push_back(static_cast<int64_t>(i + 1));
    return CompleteWith(key, upload, parts, on);
  }
  // Completes with the list of the part numbers given.
  Error CompleteWith(const std::string& key, const std::string& upload, const std::vector<int64_t>& parts,
                     const std::shared_ptr<S3>& on = nullptr) {
    sdk::CompleteMultipartUploadInput in;
    in.Bucket = "b";
    in.Key = key;
    in.UploadId = upload;
    in.MultipartUpload.emplace();
    for (int64_t p : parts) in.MultipartUpload->Parts.push_back({"", p});
    auto r = (on ? on : s3_)->CompleteMultipartUpload(in);
    return r.ok() ? Error() : r.error();
  }

  // Runs SQL in the test's database; "" or the server's error.
  std::string Exec(const std::string& sql) { return pg_->Exec(database_, sql); }
  // The rows of a query as "a|b" lines, through the pool of a handle of our own.
  std::vector<std::string> Query(const std::string& sql) {
    auto pool = common::Pool::Open("postgres", url_);
    EXPECT_TRUE(pool.ok());
    auto rows = (*pool)->Exec(ctx_, sql);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (size_t i = 0; i < rows->Size(); i++) {
      std::string line;
      for (int c = 0; c < rows->Columns(); c++)
        line += (c ? "|" : "") + (rows->IsNull(i, c) ? std::string("NULL") : std::string(rows->Text(i, c)));
      out.push_back(line);
    }
    (*pool)->Close();
    return out;
  }

  tarqo::testing::ScopedEnv env_{{"TARQO_TENANT", ""}};
  // How the test's database is made (fakes::Postgres::kIcuDatabase, say).
  std::string databaseOptions_;
  Context ctx_ = Background();
  fakes::Postgres* pg_ = nullptr;
  std::string url_, database_;
  std::shared_ptr<common::URLChannel> urls_ = std::make_shared<common::URLChannel>();
  std::shared_ptr<S3> s3_;
};

}  // namespace tarqo::aws::s3::testing
