// The wire messages of the membership service, package "membership.v1".
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace tarqo::membershipv1 {

// The descriptor of "membership/v1/membership.proto". The file's messages are
// in the runtime's generated pool from the start of any program that calls this.
const google::protobuf::FileDescriptor* File();

}  // namespace tarqo::membershipv1
