/*
 * Gets the file descriptor through one of its messages, which registers the file.
 */
#include "services/coordinator/proto/file.h"

#include "coordination.pb.h"

namespace tarqo::coordinatorproto {

const google::protobuf::FileDescriptor* File() { return ::proto::LeaseRequest::descriptor()->file(); }

}  // namespace tarqo::coordinatorproto
