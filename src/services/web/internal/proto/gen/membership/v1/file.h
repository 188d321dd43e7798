// The wire messages of the membership service, package "membership.v1".
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace tarqo::membershipv1 {

// The descriptor of "membership/v1/membership.proto". The file's messages join the runtime's
// generated pool here, or when one of them is first asked for its descriptor,
// so that lookups by name find them from then on.
const google::protobuf::FileDescriptor* File();

}  // namespace tarqo::membershipv1
