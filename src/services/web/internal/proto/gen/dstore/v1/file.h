// The wire messages of the key-value store, package "dstore.v1".
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace tarqo::dstorev1 {

// The descriptor of "dstore/v1/dstore.proto". The file's messages join the runtime's
// generated pool here, or when one of them is first asked for its descriptor,
// so that lookups by name find them from then on.
const google::protobuf::FileDescriptor* File();

}  // namespace tarqo::dstorev1
