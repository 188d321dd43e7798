/*
 * Maps report groups to JSON; no key is marked for omission when empty.
 */
#include "apis/csp/csp.h"

#include "json/record.h"

namespace tarqo::apis::csp {

TARQO_JSON_DEFINE_FIELDS(Endpoint, {"url", &T::URL});
TARQO_JSON_DEFINE_FIELDS(ReportTo, {"endpoints", &T::Endpoints}, {"group", &T::Group}, {"max_age", &T::MaxAge});

}  // namespace tarqo::apis::csp
