/*
 * Answers every table, item, batch, transaction, query and scan operation with an error made by
 * the shared ServiceClient, without building a request or contacting a service. The inputs,
 * contexts and page callbacks are left unnamed because nothing reads them, so the outcome depends
 * only on the operation's name. Most methods return the error directly, either as a failed Result
 * or as a plain Error for the paging forms. ScanRequest instead wraps it in a request object that
 * yields the error from its handler.
 */
#include "awssdk/dynamodb/client.h"

namespace awssdk::dynamodb {

// The Error converts to a failed Result, so no CreateTableOutput is produced. Its text reads
// "UnsupportedOperation: dynamodb CreateTable is not available in this build".
Result<CreateTableOutput> DynamoDB::CreateTable(const CreateTableInput&) {
  return client_.Unsupported("CreateTable");
}
// Reports the operation without the WithContext suffix, as the other context forms do, so both
// forms give the same error. A cancelled or expired context does not change it.
Result<CreateTableOutput> DynamoDB::CreateTableWithContext(const Context&, const CreateTableInput&) {
  return client_.Unsupported("CreateTable");
}
Result<DescribeTableOutput> DynamoDB::DescribeTable(const DescribeTableInput&) {
  return client_.Unsupported("DescribeTable");
}
Result<DescribeTableOutput> DynamoDB::DescribeTableWithContext(const Context&, const DescribeTableInput&) {
  return client_.Unsupported("DescribeTable");
}
Result<UpdateTableOutput> DynamoDB::UpdateTable(const UpdateTableInput&) {
  return client_.Unsupported("UpdateTable");
}
Result<UpdateTableOutput> DynamoDB::UpdateTableWithContext(const Context&, const UpdateTableInput&) {
  return client_.Unsupported("UpdateTable");
}
// Nothing is deleted and the table name is not looked at, so a missing table and an existing one
// give the same answer.
Result<DeleteTableOutput> DynamoDB::DeleteTable(const DeleteTableInput&) {
  return client_.Unsupported("DeleteTable");
}
Result<DeleteTableOutput> DynamoDB::DeleteTableWithContext(const Context&, const DeleteTableInput&) {
  return client_.Unsupported("DeleteTable");
}
Result<ListTablesOutput> DynamoDB::ListTables(const ListTablesInput&) {
  return client_.Unsupported("ListTables");
}
// The callback is never called, not even with an empty page. The error names ListTables, the
// operation a page would be fetched with, rather than the paging helper.
Error DynamoDB::ListTablesPages(const ListTablesInput&, const ListTablesPageFn&) {
  return client_.Unsupported("ListTables");
}
Error DynamoDB::ListTablesPagesWithContext(const Context&, const ListTablesInput&, const ListTablesPageFn&) {
  return client_.Unsupported("ListTables");
}
Result<ListTagsOfResourceOutput> DynamoDB::ListTagsOfResource(const ListTagsOfResourceInput&) {
  return client_.Unsupported("ListTagsOfResource");
}
Result<TagResourceOutput> DynamoDB::TagResource(const TagResourceInput&) {
  return client_.Unsupported("TagResource");
}
Result<UntagResourceOutput> DynamoDB::UntagResource(const UntagResourceInput&) {
  return client_.Unsupported("UntagResource");
}
// Time-to-live operations have only a context form here, yet their errors leave the suffix out as
// well.
Result<DescribeTimeToLiveOutput> DynamoDB::DescribeTimeToLiveWithContext(const Context&,
                                                                         const DescribeTimeToLiveInput&) {
  return client_.Unsupported("DescribeTimeToLive");
}
Result<UpdateTimeToLiveOutput> DynamoDB::UpdateTimeToLiveWithContext(const Context&, const UpdateTimeToLiveInput&) {
  return client_.Unsupported("UpdateTimeToLive");
}
// The failure is distinct from a missing item: callers get an error, not an empty GetItemOutput.
Result<GetItemOutput> DynamoDB::GetItem(const GetItemInput&) { return client_.Unsupported("GetItem"); }
Result<GetItemOutput> DynamoDB::GetItemWithContext(const Context&, const GetItemInput&) {
  return client_.Unsupported("GetItem");
}
// Conditions in the input are not evaluated, so this error says nothing about whether a
// conditional write would have held.
Result<PutItemOutput> DynamoDB::PutItem(const PutItemInput&) { return client_.Unsupported("PutItem"); }
Result<PutItemOutput> DynamoDB::PutItemWithContext(const Context&, const PutItemInput&) {
  return client_.Unsupported("PutItem");
}
Result<UpdateItemOutput> DynamoDB::UpdateItem(const UpdateItemInput&) {
  return client_.Unsupported("UpdateItem");
}
Result<UpdateItemOutput> DynamoDB::UpdateItemWithContext(const Context&, const UpdateItemInput&) {
  return client_.Unsupported("UpdateItem");
}
Result<DeleteItemOutput> DynamoDB::DeleteItem(const DeleteItemInput&) {
  return client_.Unsupported("DeleteItem");
}
Result<DeleteItemOutput> DynamoDB::DeleteItemWithContext(const Context&, const DeleteItemInput&) {
  return client_.Unsupported("DeleteItem");
}
// The batch fails as a whole. There is no output in which unprocessed keys could be reported, so a
// loop that retries leftovers has nothing to go on.
Result<BatchGetItemOutput> DynamoDB::BatchGetItem(const BatchGetItemInput&) {
  return client_.Unsupported("BatchGetItem");
}
Result<BatchGetItemOutput> DynamoDB::BatchGetItemWithContext(const Context&, const BatchGetItemInput&) {
  return client_.Unsupported("BatchGetItem");
}
Result<BatchWriteItemOutput> DynamoDB::BatchWriteItem(const BatchWriteItemInput&) {
  return client_.Unsupported("BatchWriteItem");
}
Result<BatchWriteItemOutput> DynamoDB::BatchWriteItemWithContext(const Context&, const BatchWriteItemInput&) {
  return client_.Unsupported("BatchWriteItem");
}
// No part of the transaction is applied, and the error carries no per-item cancellation reasons.
Result<TransactWriteItemsOutput> DynamoDB::TransactWriteItems(const TransactWriteItemsInput&) {
  return client_.Unsupported("TransactWriteItems");
}
Result<TransactWriteItemsOutput> DynamoDB::TransactWriteItemsWithContext(const Context&,
                                                                         const TransactWriteItemsInput&) {
  return client_.Unsupported("TransactWriteItems");
}
Result<TransactGetItemsOutput> DynamoDB::TransactGetItemsWithContext(const Context&, const TransactGetItemsInput&) {
  return client_.Unsupported("TransactGetItems");
}
Result<QueryOutput> DynamoDB::Query(const QueryInput&) { return client_.Unsupported("Query"); }
Result<QueryOutput> DynamoDB::QueryWithContext(const Context&, const QueryInput&) {
  return client_.Unsupported("Query");
}
// As with table listing, the error comes back before any page reaches the callback, so state
// gathered by the callback stays as the caller left it.
Error DynamoDB::QueryPages(const QueryInput&, const QueryPageFn&) { return client_.Unsupported("Query"); }
Error DynamoDB::QueryPagesWithContext(const Context&, const QueryInput&, const QueryPageFn&) {
  return client_.Unsupported("Query");
}
Result<ScanOutput> DynamoDB::Scan(const ScanInput&) { return client_.Unsupported("Scan"); }
Result<ScanOutput> DynamoDB::ScanWithContext(const Context&, const ScanInput&) {
  return client_.Unsupported("Scan");
}
Error DynamoDB::ScanPages(const ScanInput&, const ScanPageFn&) { return client_.Unsupported("Scan"); }
Error DynamoDB::ScanPagesWithContext(const Context&, const ScanInput&, const ScanPageFn&) {
  return client_.Unsupported("Scan");
}
// The return type has no place for an error, so the failure travels inside the request.
std::pair<std::shared_ptr<request::Request>, std::shared_ptr<ScanOutput>> DynamoDB::ScanRequest(const ScanInput&) {
  Error err = client_.Unsupported("Scan");
  // The handler captures err by value, since it can run after this function has returned. The
  // output beside it is a fresh default ScanOutput that the handler does not hold and so never
  // fills.
  return {request::NewLocalRequest("Scan", [err](const Context&) { return err; }), std::make_shared<ScanOutput>()};
}

}  // namespace awssdk::dynamodb
