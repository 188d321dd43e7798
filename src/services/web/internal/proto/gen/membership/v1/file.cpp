/*
 * Reaches the file descriptor through Event, one of the messages generated for that file.
 */
#include "services/web/internal/proto/gen/membership/v1/file.h"

#include "membership/v1/membership.pb.h"

namespace tarqo::membershipv1 {

const google::protobuf::FileDescriptor* File() { return ::membership::v1::Event::descriptor()->file(); }

}  // namespace tarqo::membershipv1
