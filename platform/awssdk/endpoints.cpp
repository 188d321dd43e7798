/*
 * Builds a service's URL together with the region and name its signatures must carry. Input is
 * checked first, then the signing name is chosen, then partition-wide hosts and the us-east-1
 * exceptions are tried before the regional pattern.
 */
#include "awssdk/endpoints.h"

#include <map>

namespace awssdk::endpoints {

namespace {

bool ValidRegion(const std::string& r) {
  if (r.empty() || r.front() == '-' || r.back() == '-') return false;
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

struct Global {
  const char* host;
  const char* region;  // the region that signs for it
};

// Services served from one endpoint of the partition, whatever the region.
const std::map<std::string, Global>& Globals() {
  // Allocated once and never freed, so lookups stay valid even while other statics are destroyed
  // at exit.
  static const auto* m = new std::map<std::string, Global>{
      {"route53", {"route53.amazonaws.com", "us-east-1"}},
      {"iam", {"iam.amazonaws.com", "us-east-1"}},
      {"cloudfront", {"cloudfront.amazonaws.com", "us-east-1"}},
  };
  return *m;
}

}  // namespace

tarqo::Result<ResolvedEndpoint> Resolve(const std::string& service, const std::string& region) {
  if (service.empty()) return tarqo::Error::New("service name is required");
  if (!ValidRegion(region)) return tarqo::Error::New("invalid region identifier format provided");
  std::string signingName = service;
  if (service == "api.ecr") signingName = "ecr";
  if (service == "email") signingName = "ses";
  // The table's region replaces the caller's, so "iam" asked for in "eu-west-1" is signed for
  // "us-east-1".
  if (auto it = Globals().find(service); it != Globals().end())
    return ResolvedEndpoint{std::string("https://") + it->second.host, it->second.region, signingName};
  // STS in us-east-1 and S3 in us-east-1 keep their older global hosts.
  if (service == "sts" && region == "us-east-1") return ResolvedEndpoint{"https://sts.amazonaws.com", region, "sts"};
  if (service == "s3" && region == "us-east-1") return ResolvedEndpoint{"https://s3.amazonaws.com", region, "s3"};
  return ResolvedEndpoint{"https://" + service + "." + region + ".amazonaws.com", region, signingName};
}

}  // namespace awssdk::endpoints
