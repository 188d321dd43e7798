// The wire messages of the lease coordination service, package "proto".
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace tarqo::coordinatorproto {

// The descriptor of "coordination.proto". The file's messages join the runtime's
// generated pool here, or when one of them is first asked for its descriptor,
// so that lookups by name find them from then on.
const google::protobuf::FileDescriptor* File();

}  // namespace tarqo::coordinatorproto
