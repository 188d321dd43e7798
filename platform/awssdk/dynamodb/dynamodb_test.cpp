/*
 * Exercises the DynamoDB records in memory: the parameter checks of the input structs, the error
 * built for a cancelled transaction, and the printing and comparison of attribute values.
 * Validation reports are compared as whole strings, so their wording, order and count are all
 * pinned. The tests share no state.
 */
#include "awssdk/dynamodb/dynamodb.h"

#include <gtest/gtest.h>

#include "awssdk/awserr.h"
#include "utils/sprintf.h"

namespace awssdk::dynamodb {
namespace {

TEST(Validate, MessagesNameEveryField) {
  CreateTableInput create;
  create.TableName = "ab";
  create.KeySchema = {{"", "HASH"}};
  // This index accounts for five of the eight errors: a two-letter name, an empty key schema, no
  // projection, a read capacity of 0 and an absent write capacity. A 0 counts as given but too
  // small, while nullopt counts as missing.
  create.GlobalSecondaryIndexes.push_back({"ix", {}, std::nullopt, ProvisionedThroughput{0, std::nullopt}});
  Error err = create.Validate();
  auto info = AsError(err);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, "InvalidParameter");
  EXPECT_EQ(info->message, "8 validation error(s) found.");
  // The order is part of the contract: the top-level lines come before the nested ones, and
  // GlobalSecondaryIndexes before KeySchema.
  EXPECT_EQ(err.Message(),
            "InvalidParameter: 8 validation error(s) found.\n"
            "- missing required field, CreateTableInput.AttributeDefinitions.\n"
            "- minimum field size of 3, CreateTableInput.TableName.\n"
            "- minimum field size of 3, CreateTableInput.GlobalSecondaryIndexes[0].IndexName.\n"
            "- missing required field, CreateTableInput.GlobalSecondaryIndexes[0].KeySchema.\n"
            "- missing required field, CreateTableInput.GlobalSecondaryIndexes[0].Projection.\n"
            "- minimum field value of 1, CreateTableInput.GlobalSecondaryIndexes[0].ProvisionedThroughput.ReadCapacityUnits.\n"
            "- missing required field, CreateTableInput.GlobalSecondaryIndexes[0].ProvisionedThroughput.WriteCapacityUnits.\n"
            "- missing required field, CreateTableInput.KeySchema[0].AttributeName.\n");

  QueryInput query;
  query.TableName = "events";
  query.Limit = 0;
  GetItemInput get;
  get.TableName = "t";
  UpdateItemInput update;
  update.TableName = "items";
  update.Key = {{"k", AttributeValue::OfS("v")}};
  TransactWriteItemsInput transact;
  // An Update inside a transaction must carry an UpdateExpression, whereas the plain
  // UpdateItemInput above passes without one.
  transact.TransactItems.emplace_back().Update.emplace().TableName = "items";
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {query.Validate(), "InvalidParameter: 1 validation error(s) found.\n- minimum field value of 1, QueryInput.Limit.\n"},
      {get.Validate(),
       "InvalidParameter: 2 validation error(s) found.\n- missing required field, GetItemInput.Key.\n"
       "- minimum field size of 3, GetItemInput.TableName.\n"},
      {update.Validate(), ""},
      {transact.Validate(),
       "InvalidParameter: 2 validation error(s) found.\n"
       "- missing required field, TransactWriteItemsInput.TransactItems[0].Update.Key.\n"
       "- missing required field, TransactWriteItemsInput.TransactItems[0].Update.UpdateExpression.\n"},
  };
  // An accepted input yields an empty message, which is how the update case shows success.
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

TEST(TransactionCanceled, CodeAndReasons) {
  Error err = NewTransactionCanceledException("", {{"ConditionalCheckFailed", {}, ""}, {"None", {}, ""}});
  EXPECT_EQ(err.Message(), "TransactionCanceledException: ");
  // The code must still be found after the error is wrapped with %w.
  auto info = AsError(tarqo::Errorf("step: %w", err));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, "TransactionCanceledException");
  const auto* reasons = CancellationReasons(err);
  ASSERT_NE(reasons, nullptr);
  ASSERT_EQ(reasons->size(), 2u);
  EXPECT_EQ((*reasons)[0].Code, "ConditionalCheckFailed");
  // An error with another code has no reasons list, reported as a null pointer.
  EXPECT_EQ(CancellationReasons(NewError("ConditionalCheckFailedException", "")), nullptr);
}

TEST(AttributeValue, DisplayAndEquality) {
  AttributeValue v = AttributeValue::OfM({{"l", AttributeValue::OfL({AttributeValue::OfN("1")})},
                                          {"s", AttributeValue::OfSS({"a"})}});
  EXPECT_EQ(String(v), R"({ M: {"l": { L: [{ N: "1" }] }, "s": { SS: ["a"] }} })");
  EXPECT_EQ(String(AttributeValue{}), "{}");
  // A list with no elements is still a set value, so it differs from one with no type chosen.
  EXPECT_NE(AttributeValue::OfL({}), AttributeValue{});
  EXPECT_EQ(AttributeValue::OfS("x"), AttributeValue::OfS("x"));
}

}  // namespace
}  // namespace awssdk::dynamodb
