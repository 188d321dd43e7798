// The records of compliance checks and policy test runs, apart from the
// systems' own so that neither source takes long to compile.
#include "apis/systems/v1/systems.h"
#include "json/record.h"

namespace tarqo::apis::systems::v1 {

using json::OmitEmpty;

// Both keys drop out when empty, so default parameters add nothing to the request below that
// embeds them.
TARQO_JSON_DEFINE_FIELDS(ComplianceParameters,
                         {"policy_type", &T::PolicyType, OmitEmpty},
                         {"extended", &T::Extended, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SortField, {"field", &T::Field}, {"descending", &T::Descending});

// Embedding writes policy_type and extended at the same level as mode, not under a key of their
// own. The remaining keys have no OmitEmpty and are written even when empty.
TARQO_JSON_DEFINE_FIELDS(SystemsComplianceRequest,
                         {json::Embed, &T::ComplianceParameters},
                         {"mode", &T::Mode},
                         {"drafts", &T::Drafts},
                         {"filter", &T::Filter},
                         {"mocks", &T::Mocks},
                         {"group_by", &T::GroupBy},
                         {"sort", &T::Sort},
                         {"limit", &T::Limit});

// An empty part leaves no key, so a reader cannot tell an empty part from one that was not
// computed. The unit test counterpart below avoids this by choosing its keys from the mode.
TARQO_JSON_DEFINE_FIELDS(ComplianceValidation,
                         {"all", &T::All, OmitEmpty},
                         {"new", &T::New, OmitEmpty},
                         {"resolved", &T::Resolved, OmitEmpty},
                         {"unchanged", &T::Unchanged, OmitEmpty},
                         {"all_count", &T::AllCount, OmitEmpty},
                         {"new_count", &T::NewCount, OmitEmpty},
                         {"resolved_count", &T::ResolvedCount, OmitEmpty},
                         {"unchanged_count", &T::UnchangedCount, OmitEmpty},
                         {"metadata", &T::Metadata, OmitEmpty});

// The header's keys stand beside result; mocks appears only when there are some.
TARQO_JSON_DEFINE_FIELDS(SystemsComplianceResponse,
                         {json::Embed, &T::Header},
                         {"result", &T::Result},
                         {"mocks", &T::Mocks, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SystemsTestsRequest,
                         {"mode", &T::Mode},
                         {"policy_type", &T::PolicyType},
                         {"drafts", &T::Drafts});

TARQO_JSON_DEFINE_FIELDS(Location, {"file", &T::File}, {"row", &T::Row}, {"col", &T::Col});

// The outcome in fail is written for passing tests too, while error and failed_at appear only when
// they hold something.
TARQO_JSON_DEFINE_FIELDS(TesterResult,
                         {"location", &T::Location},
                         {"package", &T::Package},
                         {"name", &T::Name},
                         {"fail", &T::Fail},
                         {"error", &T::Error, OmitEmpty},
                         {"duration", &T::Duration},
                         {"failed_at", &T::FailedAt, OmitEmpty},
                         {"presence_changed", &T::PresenceChanged, OmitEmpty});

// Written in byte order of the keys: "stateful" first.
TARQO_JSON_DEFINE_FIELDS(SuggestedRules,
                         {"stateful", &T::Stateful, OmitEmpty},
                         {"stateless", &T::Stateless, OmitEmpty});

// Serves reading in general, and writing only when MarshalJSON finds no mode it knows. The key
// names are repeated there, so a renamed key must change in both places. Mode has no entry and
// therefore never reaches the text through this table.
TARQO_JSON_DEFINE_FIELDS(UnitTestsValidation,
                         {"all", &T::All, OmitEmpty},
                         {"new", &T::New, OmitEmpty},
                         {"resolved", &T::Resolved, OmitEmpty},
                         {"unchanged", &T::Unchanged, OmitEmpty},
                         {"all_count", &T::AllCount, OmitEmpty},
                         {"all_failed_count", &T::AllFailedCount, OmitEmpty},
                         {"all_errors_count", &T::AllErrorsCount, OmitEmpty},
                         {"new_count", &T::NewCount, OmitEmpty},
                         {"new_failed_count", &T::NewFailedCount, OmitEmpty},
                         {"new_errors_count", &T::NewErrorsCount, OmitEmpty},
                         {"resolved_count", &T::ResolvedCount, OmitEmpty},
                         {"resolved_failed_count", &T::ResolvedFailedCount, OmitEmpty},
                         {"resolved_errors_count", &T::ResolvedErrorsCount, OmitEmpty},
                         {"unchanged_count", &T::UnchangedCount, OmitEmpty},
                         {"unchanged_failed_count", &T::UnchangedFailedCount, OmitEmpty},
                         {"unchanged_errors_count", &T::UnchangedErrorsCount, OmitEmpty});

namespace {

// Appends "key":value for each member, in the order given.
template <class... M>
Result<std::string> Members(const std::pair<const char*, const M&>&... members) {
  // Built by hand so that empty members are kept. With members a = 1 and b = 2 the text grows from
  // { to {"a":1 and ends as {"a":1,"b":2}.
  std::string out = "{";
  Error err;
  auto add = [&](const char* key, const auto& value) {
    // The fold below cannot stop early, so after the first failure the remaining members are
    // skipped here and that first error is the one returned.
    if (err) return;
    auto text = json::Encode(value);
    if (!text.ok()) {
      err = text.error();
      return;
    }
    // A length above 1 means a member already follows the opening brace, so the first member gets
    // no comma.
    if (out.size() > 1) out += ',';
    out += '"';
    // The key is copied without escaping, so it must be a plain name with no quotes or
    // backslashes.
    out += key;
    out += "\":";
    out += *text;
  };
  (add(members.first, members.second), ...);
  // Checked only after the fold; the partly built text is dropped.
  if (err) return err;
  out += '}';
  return out;
}

// Deduces the member's type and keeps a reference instead of a copy, so the pair must not outlive
// the value it was made from.
template <class M>
std::pair<const char*, const M&> Key(const char* key, const M& value) {
  return {key, value};
}

}  // namespace

// The mode decides which keys exist. Keys picked this way are written even when empty: in mode
// "all" without any results, "all" is still there, where the field table would leave it out.
Result<std::string> MarshalJSON(const UnitTestsValidation& v) {
  if (v.Mode == "all") return Members(Key("all", v.All));
  if (v.Mode == "delta") return Members(Key("new", v.New), Key("resolved", v.Resolved), Key("unchanged", v.Unchanged));
  if (v.Mode == "all-count") {
    return Members(Key("all_count", v.AllCount), Key("all_failed_count", v.AllFailedCount),
                   Key("all_errors_count", v.AllErrorsCount));
  }
  if (v.Mode == "delta-count") {
    // The order is by measure, first the counts, then failures, then errors, whereas the field
    // table groups the same nine keys by new, resolved and unchanged.
    return Members(Key("new_count", v.NewCount), Key("resolved_count", v.ResolvedCount),
                   Key("unchanged_count", v.UnchangedCount), Key("new_failed_count", v.NewFailedCount),
                   Key("resolved_failed_count", v.ResolvedFailedCount),
                   Key("unchanged_failed_count", v.UnchangedFailedCount), Key("new_errors_count", v.NewErrorsCount),
                   Key("resolved_errors_count", v.ResolvedErrorsCount),
                   Key("unchanged_errors_count", v.UnchangedErrorsCount));
  }
  // An empty or unknown mode is not an error: the parts that hold something are written, and the
  // empty ones are left out.
  return json::EncodeFields(v);
}

// Text that is not valid JSON returns its error before v is touched. The keys are read from the
// table whatever mode wrote them, and the mode itself cannot be recovered from the text.
Error UnmarshalJSON(std::string_view text, UnitTestsValidation& v) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(text));
  return json::DecodeFields(doc, &v);
}

TARQO_JSON_DEFINE_FIELDS(SystemsTestsResponse, {json::Embed, &T::Header}, {"result", &T::Result});

}  // namespace tarqo::apis::systems::v1
