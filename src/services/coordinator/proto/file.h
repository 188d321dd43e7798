// The wire messages of the lease coordination service, package "proto".
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace tarqo::coordinatorproto {

// The descriptor of "coordination.proto". The file's messages are in the
// runtime's generated pool from the start of any program that calls this.
const google::protobuf::FileDescriptor* File();

}  // namespace tarqo::coordinatorproto
