// The cloud client of the key-value table service: configuration and
// session, no calls; every operation fails with "UnsupportedOperation".
#pragma once

#include <memory>
#include <utility>

#include "awssdk/client.h"
#include "awssdk/dynamodb/dynamodb.h"

namespace awssdk::dynamodb {

// Implements the DynamoDBAPI interface for callers that need a client object with a session behind
// it, while leaving the operations themselves unavailable. The constructor places the session in a
// ServiceClient under the service name "dynamodb", and the overrides draw their errors from that
// member. Callers can still read the configuration through client(). Because the class fulfils the
// whole interface, code written against DynamoDBAPI can hold one and learns of the missing support
// only from the result of a call.
class DynamoDB final : public DynamoDBAPI {
 public:
  // Shares ownership of the session rather than copying it, so later changes to that session's
  // configuration show through client(). The session must not be null if client().session() or
  // client().config() is to be used, as both dereference it. The operations themselves do not
  // touch it.
  explicit DynamoDB(std::shared_ptr<Session> session) : client_("dynamodb", std::move(session)) {}
  // The reference points into this object and must not outlive it.
  const ServiceClient& client() const { return client_; }

  // The plain and WithContext forms of an operation are separate overrides, and neither calls the
  // other. A change to one has to be repeated in its partner to keep them alike.
  Result<CreateTableOutput> CreateTable(const CreateTableInput& in) override;
  Result<CreateTableOutput> CreateTableWithContext(const Context& ctx, const CreateTableInput& in) override;
  Result<DescribeTableOutput> DescribeTable(const DescribeTableInput& in) override;
  Result<DescribeTableOutput> DescribeTableWithContext(const Context& ctx, const DescribeTableInput& in) override;
  Result<UpdateTableOutput> UpdateTable(const UpdateTableInput& in) override;
  Result<UpdateTableOutput> UpdateTableWithContext(const Context& ctx, const UpdateTableInput& in) override;
  Result<DeleteTableOutput> DeleteTable(const DeleteTableInput& in) override;
  Result<DeleteTableOutput> DeleteTableWithContext(const Context& ctx, const DeleteTableInput& in) override;
  Result<ListTablesOutput> ListTables(const ListTablesInput& in) override;
  // The paging forms return a bare Error because pages would go to fn. A caller must check that
  // return value: a callback that was never run looks the same as an empty listing.
  Error ListTablesPages(const ListTablesInput& in, const ListTablesPageFn& fn) override;
  Error ListTablesPagesWithContext(const Context& ctx, const ListTablesInput& in,
                                   const ListTablesPageFn& fn) override;
  Result<ListTagsOfResourceOutput> ListTagsOfResource(const ListTagsOfResourceInput& in) override;
  Result<TagResourceOutput> TagResource(const TagResourceInput& in) override;
  Result<UntagResourceOutput> UntagResource(const UntagResourceInput& in) override;
  // An error here does not mean that time-to-live is switched off for the table; the setting was
  // not read.
  Result<DescribeTimeToLiveOutput> DescribeTimeToLiveWithContext(const Context& ctx,
                                                                 const DescribeTimeToLiveInput& in) override;
  Result<UpdateTimeToLiveOutput> UpdateTimeToLiveWithContext(const Context& ctx,
                                                             const UpdateTimeToLiveInput& in) override;
  Result<GetItemOutput> GetItem(const GetItemInput& in) override;
  Result<GetItemOutput> GetItemWithContext(const Context& ctx, const GetItemInput& in) override;
  Result<PutItemOutput> PutItem(const PutItemInput& in) override;
  Result<PutItemOutput> PutItemWithContext(const Context& ctx, const PutItemInput& in) override;
  Result<UpdateItemOutput> UpdateItem(const UpdateItemInput& in) override;
  Result<UpdateItemOutput> UpdateItemWithContext(const Context& ctx, const UpdateItemInput& in) override;
  Result<DeleteItemOutput> DeleteItem(const DeleteItemInput& in) override;
  Result<DeleteItemOutput> DeleteItemWithContext(const Context& ctx, const DeleteItemInput& in) override;
  Result<BatchGetItemOutput> BatchGetItem(const BatchGetItemInput& in) override;
  Result<BatchGetItemOutput> BatchGetItemWithContext(const Context& ctx, const BatchGetItemInput& in) override;
  Result<BatchWriteItemOutput> BatchWriteItem(const BatchWriteItemInput& in) override;
  Result<BatchWriteItemOutput> BatchWriteItemWithContext(const Context& ctx, const BatchWriteItemInput& in) override;
  // Grouped writes fail just as single ones do, so falling back from a transaction to separate
  // PutItem or UpdateItem calls does not help.
  Result<TransactWriteItemsOutput> TransactWriteItems(const TransactWriteItemsInput& in) override;
  Result<TransactWriteItemsOutput> TransactWriteItemsWithContext(const Context& ctx,
                                                                 const TransactWriteItemsInput& in) override;
  Result<TransactGetItemsOutput> TransactGetItemsWithContext(const Context& ctx,
                                                             const TransactGetItemsInput& in) override;
  Result<QueryOutput> Query(const QueryInput& in) override;
  Result<QueryOutput> QueryWithContext(const Context& ctx, const QueryInput& in) override;
  Error QueryPages(const QueryInput& in, const QueryPageFn& fn) override;
  Error QueryPagesWithContext(const Context& ctx, const QueryInput& in, const QueryPageFn& fn) override;
  Result<ScanOutput> Scan(const ScanInput& in) override;
  Result<ScanOutput> ScanWithContext(const Context& ctx, const ScanInput& in) override;
  Error ScanPages(const ScanInput& in, const ScanPageFn& fn) override;
  Error ScanPagesWithContext(const Context& ctx, const ScanInput& in, const ScanPageFn& fn) override;
  // Differs from the other operations in that the call itself appears to succeed: both pointers
  // are set, and the failure is reported only by the request's handler. The ScanOutput must not be
  // taken for an empty table before the request's error has been checked.
  std::pair<std::shared_ptr<request::Request>, std::shared_ptr<ScanOutput>> ScanRequest(const ScanInput& in) override;

 private:
  // Holds the service name and the session, which is all the state this class has. Operations only
  // read it, so one call leaves nothing behind that affects the next.
  ServiceClient client_;
};

}  // namespace awssdk::dynamodb
