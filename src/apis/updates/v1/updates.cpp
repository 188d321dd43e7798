/*
 * Ties the members of the update and transaction records to their JSON keys. No field here carries
 * OmitEmpty, so a key is not dropped because its value is empty.
 */
#include "apis/updates/v1/updates.h"

#include "json/record.h"

namespace tarqo::apis::updates::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(ResourceVersionInfo, {"version", &T::Version}, {"timestamp", &T::ChangeDetectedAt});

TARQO_JSON_DEFINE_FIELDS(CheckUpdatesRequest, {"resources", &T::Resources});

TARQO_JSON_DEFINE_FIELDS(CheckUpdatesResponse, {"changed", &T::Changed});

TARQO_JSON_DEFINE_FIELDS(Update, {"changed", &T::Changed}, {"deleted", &T::Deleted});

TARQO_JSON_DEFINE_FIELDS(TransactionsOpenRequest, {"update", &T::Update}, {"timeout", &T::Timeout});

TARQO_JSON_DEFINE_FIELDS(TransactionsOpenResponse, {"id", &T::Id});

TARQO_JSON_DEFINE_FIELDS(TransactionCommitRequest, {"id", &T::Id});

// The record has no fields, so its table is an empty list. It is built on the first call and never
// freed, which keeps the returned reference valid until the process ends.
const json::Fields<TransactionsCommitResponse>& JsonFields(const TransactionsCommitResponse*) {
  static const auto* fields = new json::Fields<TransactionsCommitResponse>("TransactionsCommitResponse", {});
  return *fields;
}

}  // namespace tarqo::apis::updates::v1
