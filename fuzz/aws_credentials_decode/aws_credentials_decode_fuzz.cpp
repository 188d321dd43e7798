// Decodes arbitrary bytes as the answers credential providers read (the
// security token service's XML, the container endpoint's and the instance
// metadata's JSON) and as ARNs: credentials or an error, never a crash.
// The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "awssdk/arn.h"
#include "awssdk/remote.h"
#include "awssdk/sts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
    case 1: {
      auto r = awssdk::sts::DecodeResponse(data[0] % 6 ? "AssumeRoleWithWebIdentity" : "AssumeRole", 200, in);
      if (r.ok() && (r->Creds.AccessKeyId.empty() || r->Creds.SecretAccessKey.empty())) std::abort();
      break;
    }
    case 2: {
      auto r = awssdk::sts::DecodeResponse("AssumeRole", 403, in);
      if (r.ok()) std::abort();  // an error status is never credentials
      break;
    }
    case 3: {
      auto r = awssdk::DecodeEndpointCredentials(in);
      if (r.ok() && !r->value.HasKeys()) std::abort();
      break;
    }
    case 4: {
      auto r = awssdk::DecodeInstanceCredentials(in);
      if (r.ok() && !r->value.HasKeys()) std::abort();
      break;
    }
    case 5: {
      auto a = awssdk::arn::Parse(in);
      if (a.ok() && a->String() != in) std::abort();
      break;
    }
  }
  return 0;
}
