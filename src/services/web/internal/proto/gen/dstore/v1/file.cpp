/*
 * Reaches the file descriptor through Value, one of the file's generated messages.
 */
#include "services/web/internal/proto/gen/dstore/v1/file.h"

#include "dstore/v1/dstore.pb.h"

namespace tarqo::dstorev1 {

const google::protobuf::FileDescriptor* File() { return ::dstore::v1::Value::descriptor()->file(); }

}  // namespace tarqo::dstorev1
