// The membership and lease coordination messages as the runtime sees them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "coordination.pb.h"
#include "membership/v1/membership.pb.h"
#include "services/coordinator/proto/file.h"
#include "services/web/internal/proto/gen/membership/v1/file.h"

namespace tarqo::coordinatorproto {
namespace {

namespace pb = google::protobuf;

// Gives lower-case hex pairs parted by single spaces, so expected wire bytes can be written as
// readable literals; empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  // Unsigned, because a byte of 0x80 or above would otherwise be sign-extended and print as more
  // than two digits.
  for (unsigned char c : bytes) {
    // The longest piece is a space, two digits and the terminating null, which just fills the four
    // bytes of the buffer.
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out;
}

// Counts nested messages at every depth too, among them the entry types that protobuf generates
// for map fields.
int CountMessages(const pb::FileDescriptor* file) {
  int n = 0;
  // A std::function, since the lambda has to call itself by name.
  std::function<void(const pb::Descriptor*)> count = [&](const pb::Descriptor* d) {
    n++;
    for (int i = 0; i < d->nested_type_count(); i++) count(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); i++) count(file->message_type(i));
  return n;
}

TEST(Membership, MessagesEncodeAsTheTablesSay) {
  membership::v1::MemberJoinResponse join;
  join.set_clock_skew(-1);
  // 0x10 is field 2 as a varint. The value is zigzag-coded, so -1 becomes 1 and takes one byte; a
  // plain int64 of -1 would take ten.
  EXPECT_EQ(Hex(join.SerializeAsString()), "10 01");

  membership::v1::Event event;
  event.set_version(7);
  // Asking for the mutable member is enough to select it in the oneof, even though nothing is set
  // in it.
  event.mutable_member_left();
  std::string wire = event.SerializeAsString();
  // 09 is field 1 as a fixed 64-bit value, followed by 7 in eight little-endian bytes. 1a is field
  // 3, length-delimited, with length 0: the empty member is still written, and so the reader can
  // tell which event it was.
  EXPECT_EQ(Hex(wire), "09 07 00 00 00 00 00 00 00 1a 00");
  membership::v1::Event back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.event_case(), membership::v1::Event::kMemberLeft);
  EXPECT_FALSE(back.has_member_added());
  EXPECT_EQ(back.member_added().id(), "");  // the absent member reads as empty

  // A message with no fields set encodes to zero bytes.
  EXPECT_EQ(membership::v1::MembershipInfoRequest().SerializeAsString(), "");

  membership::v1::MembershipInfoResponse info;
  (*info.mutable_members())["m1"].set_endpoint("10.0.0.1:9000");
  // Unlike the subscript above, at() inserts nothing, so it relies on that line having made the
  // entry.
  info.mutable_members()->at("m1").add_keys(3);
  (*info.mutable_groups())["g"].add_groups("m1");
  membership::v1::MembershipInfoResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(parsed.members().at("m1").keys(0), 3u);
  EXPECT_EQ(parsed.groups().at("g").groups(0), "m1");

  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(join, &json).ok());
  // Protobuf's JSON form writes 64-bit integers as strings, hence the quotes around -1.
  EXPECT_EQ(json, R"({"clockSkew":"-1"})");
}

TEST(Membership, FileIsRegisteredWithItsService) {
  const pb::FileDescriptor* file = membershipv1::File();
  EXPECT_EQ(file->name(), "membership/v1/membership.proto");
  // Compares pointers: the lookup by name must yield the very descriptor that File() returned, not
  // an equal copy.
  EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName("membership/v1/membership.proto"), file);
  EXPECT_EQ(file->package(), "membership.v1");
  EXPECT_EQ(file->message_type_count(), 20);
  // 20 top-level messages and 3 nested ones; the two map entry types checked next are among the
  // nested.
  EXPECT_EQ(CountMessages(file), 23);
  const pb::Descriptor* info = file->FindMessageTypeByName("MembershipInfoResponse");
  EXPECT_TRUE(info->FindNestedTypeByName("MembersEntry")->options().map_entry());
  EXPECT_TRUE(info->FindNestedTypeByName("GroupsEntry")->options().map_entry());
  EXPECT_EQ(file->FindMessageTypeByName("Event")->FindOneofByName("event")->field_count(), 4);
  EXPECT_EQ(file->FindMessageTypeByName("Event")->FindFieldByName("member_added")->json_name(), "memberAdded");

  ASSERT_EQ(file->service_count(), 1);
  const pb::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->name(), "MembershipService");
  // In order of declaration, since the loop compares by index; a method inserted in the middle
  // shifts those after it.
  const char* const methods[] = {"JoinMember", "JoinGroups", "LeaveGroups", "RemoveMember",
                                 "Sync",       "ListenEvents", "Ping"};
  ASSERT_EQ(service->method_count(), 7);
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(service->method(i)->name(), methods[i]);
    EXPECT_FALSE(service->method(i)->client_streaming());
    // Both sides are booleans, so this demands server streaming of ListenEvents and forbids it for
    // the other six.
    EXPECT_EQ(service->method(i)->server_streaming(), service->method(i)->name() == "ListenEvents");
  }
}

TEST(Coordination, FileIsRegisteredWithItsMessagesAndService) {
  const pb::FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "coordination.proto");
  EXPECT_EQ(file->package(), "proto");
  EXPECT_EQ(CountMessages(file), 4);
  // Comes after File(), which puts the file into the pool; the name lookup depends on that.
  EXPECT_NE(pb::DescriptorPool::generated_pool()->FindMessageTypeByName("proto.LeaseRequest"), nullptr);
  const pb::ServiceDescriptor* service = file->FindServiceByName("CoordinationService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->method_count(), 2);
  EXPECT_EQ(service->FindMethodByName("Discover")->output_type()->name(), "DiscoverResponse");

  proto::LeaseResponse lease;
  lease.set_ttl(30);
  lease.add_tenants("t1");
  // 08 1e is field 1 as the varint 30; 12 02 is field 2 with a length of 2, and 74 31 are the
  // letters of "t1".
  EXPECT_EQ(Hex(lease.SerializeAsString()), "08 1e 12 02 74 31");
}

// No file registers as the program loads, the runtime's own descriptor.proto
// included: each joins the pool when first asked for, and lookups by name
// find it from then on.
TEST(Registration, FilesJoinThePoolWhenFirstAskedFor) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* fdp = pool->FindMessageTypeByName("google.protobuf.FileDescriptorProto");
  ASSERT_NE(fdp, nullptr);
  // The generated accessor must give the same object as the lookup by name, so there is one
  // registration and not two.
  EXPECT_EQ(fdp, pb::FileDescriptorProto::descriptor());

  // Printing as JSON reaches the descriptor through reflection.
  proto::DiscoverRequest request;
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(request, &json).ok());
  EXPECT_EQ(json, "{}");
  // Has to follow the printing, which is the step that brings the file into the pool when this
  // test runs alone.
  EXPECT_NE(pool->FindFileByName("coordination.proto"), nullptr);
}

}  // namespace
}  // namespace tarqo::coordinatorproto
