// The wire messages of the key-value store, package "dstore.v1".
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace tarqo::dstorev1 {

// The descriptor of "dstore/v1/dstore.proto". The file's messages are in the
// runtime's generated pool from the start of any program that calls this.
const google::protobuf::FileDescriptor* File();

}  // namespace tarqo::dstorev1
